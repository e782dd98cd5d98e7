#pragma once
#include <QMap>
#include <QString>

#include <functional>

namespace tarvelo::test {

using Fields = QMap<QString, QString>;

// Changes as the branch's accounting application makes them in its own database: the row marked
// to be sent, owned by the branch that changed it, stamped in local time, and a change-queue row
// naming the table. It holds no branch lock: it runs beside the program, not inside it.
struct AccountingApp {
    QString branch;
    std::function<void(const QString& statement)> exec;
    int workSeq = 0;  // the change queue's last number

    void add(const QString& table, const QString& noRec, const Fields& fields = {});
    void edit(const QString& table, const QString& noRec, const Fields& fields);
    void remove(const QString& table, const QString& noRec);
    void queue(const QString& table, const QString& kind);
};

// "yyyyMMddhhmmss" of the local clock.
QString localStamp();

}  // namespace tarvelo::test
