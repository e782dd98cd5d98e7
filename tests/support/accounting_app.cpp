/*
 * Writes test changes into a branch database through the caller's `exec` callback, the way the
 * branch's accounting application would. Each of add, edit and remove first changes the row in the
 * named table, then appends one work_tab entry naming the table and the kind of change. Statements
 * are built as text: values go through sqlLiteral, while table and column names go in as given.
 * workSeq numbers the queue entries across calls on one object.
 */
#include "support/accounting_app.h"

#include "data/sql_text.h"

#include <QDateTime>
#include <QStringList>

namespace tarvelo::test {

using data::sqlLiteral;

QString localStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
}

void AccountingApp::queue(const QString& table, const QString& kind)
{
    // workSeq is raised before it is formatted, zero-padded to ten digits, so the first call on a
    // fresh object writes '0000000001'.
    exec("INSERT INTO work_tab (no_rec, Ne_KinTab, Ne_Rec) VALUES ("
         + sqlLiteral(QStringLiteral("%1").arg(++workSeq, 10, 10, QChar(u'0'))) + ", " + sqlLiteral(table) + ", "
         + sqlLiteral(kind) + ")");
}

void AccountingApp::add(const QString& table, const QString& noRec, const Fields& fields)
{
    // The caller's fields stand, except no_rec, SynAdd and SynDele, which are always overwritten.
    // No_Branch, DatTim1 and Na_Rec are only filled in when absent.
    Fields all = fields;
    all.insert(QStringLiteral("no_rec"), noRec);
    if (!all.contains(QStringLiteral("No_Branch")))
        all.insert(QStringLiteral("No_Branch"), branch);
    all.insert(QStringLiteral("SynAdd"), QStringLiteral("1"));
    all.insert(QStringLiteral("SynDele"), QStringLiteral("0"));
    if (!all.contains(QStringLiteral("DatTim1")))
        all.insert(QStringLiteral("DatTim1"), localStamp());
    if (!all.contains(QStringLiteral("Na_Rec")))
        all.insert(QStringLiteral("Na_Rec"), "سجل " + noRec);
    QStringList cols, vals;
    // QMap iterates in key order, so each column and its value land at the same position in the
    // two lists.
    for (auto it = all.begin(); it != all.end(); ++it) {
        cols << it.key();
        vals << sqlLiteral(it.value());
    }
    exec("INSERT INTO " + table + " (" + cols.join(", ") + ") VALUES (" + vals.join(", ") + ")");
    queue(table, QStringLiteral("Add"));
}

void AccountingApp::edit(const QString& table, const QString& noRec, const Fields& fields)
{
    Fields all = fields;
    all.insert(QStringLiteral("SynAdd"), QStringLiteral("1"));
    // Unlike add, No_Branch is always written: an edit that names no branch sets the row to this
    // object's branch.
    all.insert(QStringLiteral("No_Branch"), fields.value(QStringLiteral("No_Branch"), branch));
    if (!all.contains(QStringLiteral("DatTim1")))
        all.insert(QStringLiteral("DatTim1"), localStamp());
    QStringList sets;
    for (auto it = all.begin(); it != all.end(); ++it)
        sets << it.key() + " = " + sqlLiteral(it.value());
    exec("UPDATE " + table + " SET " + sets.join(", ") + " WHERE no_rec = " + sqlLiteral(noRec));
    queue(table, QStringLiteral("Edit"));
}

void AccountingApp::remove(const QString& table, const QString& noRec)
{
    // A deletion only marks SynDele; the row itself stays in the table.
    exec("UPDATE " + table + " SET SynDele = '1' WHERE no_rec = " + sqlLiteral(noRec));
    queue(table, QStringLiteral("Delete"));
}

}  // namespace tarvelo::test
