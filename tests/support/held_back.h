#pragma once
#include "data/sql_text.h"
#include "support/test_db.h"

#include <QSet>
#include <QStringList>

namespace tarvelo::test {

// Rows that show only after later-stamped ones, as rows whose statement waited between taking its
// stamp and committing: taken out of their table once stored, the version they replaced shown in
// their place meanwhile (as other sessions still see it), and put back, stamps unchanged, on
// show(). `key` tells the versions of one row apart from other rows, `identity` one version.
class HeldBack {
public:
    HeldBack(const ScratchDatabase& db, QString table, QString key, QString identity)
        : db_(db), t_(table), key_(key), id_(identity), side_(QStringLiteral("held_%1_%2").arg(t_).arg(++made_))
    {
        run({"CREATE TABLE " + side_ + " LIKE " + t_, "CREATE TABLE " + side_ + "_seen LIKE " + t_});
    }
    ~HeldBack() { db_.exec("DROP TABLE " + side_ + ", " + side_ + "_seen"); }

    // The rows of `where` as others see them now: the versions a row stored later replaces.
    void seen(const QString& where)
    {
        run({"DELETE FROM " + side_ + "_seen", "INSERT INTO " + side_ + "_seen SELECT * FROM " + t_ + " WHERE " + where});
    }
    // Takes out the rows of `where` never held back before; how many.
    int hold(const QString& where)
    {
        int n = 0;
        for (const auto& row : db_.query("SELECT " + id_ + ", " + key_ + " FROM " + t_ + " WHERE " + where).rows) {
            const QString id = data::sqlLiteral(row.at(0).toString());
            if (!held_.contains(id) && ++n) {
                held_.insert(id);
                const QString earlier = " WHERE " + key_ + " = " + data::sqlLiteral(row.at(1).toString()) + " AND " + id_ + " <> " + id;
                for (const auto& old : db_.query("SELECT " + id_ + " FROM " + side_ + "_seen" + earlier).rows)
                    standIns_ << data::sqlLiteral(old.at(0).toString());
                run({"INSERT INTO " + side_ + " SELECT * FROM " + t_ + " WHERE " + id_ + " = " + id,
                     "DELETE FROM " + t_ + " WHERE " + id_ + " = " + id,
                     "INSERT INTO " + t_ + " SELECT * FROM " + side_ + "_seen" + earlier});
            }
        }
        return n;
    }
    void show()
    {
        for (const QString& id : standIns_)
            db_.exec("DELETE FROM " + t_ + " WHERE " + id_ + " = " + id);
        standIns_.clear();
        run({"INSERT INTO " + t_ + " SELECT * FROM " + side_, "DELETE FROM " + side_});
    }

private:
    void run(const QStringList& statements)
    {
        for (const QString& s : statements)
            db_.exec(s);
    }
    const ScratchDatabase& db_;
    QString t_, key_, id_, side_;
    QSet<QString> held_;
    QStringList standIns_;
    static inline int made_ = 0;
};

}  // namespace tarvelo::test
