#pragma once
#include "support/test_db.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// What the soaks share: the records they made, the counts at the end, and the row that makes
// another branch refuse a deletion.
namespace tarvelo::test {

// A record a soak made, and how it must stand at the end.
struct SoakRecord {
    QString table, noRec;
    QString linesTable;  // where its detail rows are (by NRS1), when it has any
    QStringList lines;
    bool deleted = false;  // gone everywhere, its lines too
};

// What a soak left wrong once everything settled.
struct SoakCounts {
    int lost = 0, duplicated = 0, diverged = 0, notDeleted = 0, open = 0, ledgerRows = 0;
    QStringList left;  // each record or ledger row at fault, with every copy of it
    bool zero() const { return lost + duplicated + diverged + notDeleted + open + ledgerRows == 0; }
    // "lost 0, duplicated 0, diverged 0, deletions not carried out 0, copies not closed 0, ledger rows left 0"
    QString summary() const;
};

// A database by the name the diagnosis gives it ("server", "branch 01"); the server first.
using NamedDatabases = std::vector<std::pair<QString, const ScratchDatabase*>>;

// Every record present everywhere with the server's values and lines and every copy closed (SynAdd
// "4"), or, deleted, nowhere; no row twice; no ledger row beyond the statistics rows and notices
// that every cycle keeps. Reads each table once per database.
SoakCounts countSoak(const std::vector<SoakRecord>& records, const NamedDatabases& databases);

// The table and column of a row that names a record of `table`, so that a branch holding that row
// refuses the record's deletion: a user for the plain tables, a bill for an invoice.
std::pair<QString, QString> referenceTo(const QString& table);

}  // namespace tarvelo::test
