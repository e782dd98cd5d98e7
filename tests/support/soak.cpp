/*
 * Reads each database once into a snapshot, then judges every soak record against the first
 * database's copy: whether it is lost, diverged, left undeleted or still open. It then counts, per
 * database, any no_rec that appears in more than one row and every ledger row left over. The
 * snapshots line up with `databases` by index, so a count can name the database it came from.
 */
#include "support/soak.h"

#include <QHash>
#include <QSet>

#include <map>

namespace tarvelo::test {

namespace {

// One database as the counts read it: per table, each no_rec's rows as "Ne_Rec|DatTim2|SynDele|SynAdd",
// and per lines table, each master's lines as "no_rec/DRS1" in order.
struct Snapshot {
    // Table, then no_rec, then each row of that key as "Ne_Rec|DatTim2|SynDele|SynAdd". A key with
    // more than one entry is a duplicated row.
    std::map<QString, QHash<QString, QStringList>> rows;
    std::map<QString, QHash<QString, QStringList>> lines;
    // The atten_rec rows other than the statistics and notice rows, in DTNow order, with their
    // fields joined by spaces.
    QStringList ledger;
};

// The table names are spliced into the SQL as they are. One connection serves every query.
Snapshot read(const ScratchDatabase& db, const QSet<QString>& tables, const QSet<QString>& linesTables)
{
    Snapshot s;
    auto conn = db.connect();
    for (const QString& t : tables)
        for (const auto& row : conn->query("SELECT no_rec, CONCAT_WS('|', COALESCE(Ne_Rec, ''), COALESCE(DatTim2, ''), "
                                           "COALESCE(SynDele, ''), COALESCE(SynAdd, '')) FROM " + t).rows)
            s.rows[t][row.at(0).toString()] << row.at(1).toString();
    // Keyed by NRS1, the master's no_rec. Sorting by no_rec within each master lets two databases'
    // lists compare equal element by element.
    for (const QString& t : linesTables)
        for (const auto& row :
             conn->query("SELECT NRS1, CONCAT_WS('/', no_rec, DRS1) FROM " + t + " ORDER BY NRS1, no_rec").rows)
            s.lines[t][row.at(0).toString()] << row.at(1).toString();
    // The statistics rows and notices of every cycle always stay.
    for (const auto& row : conn->query(QStringLiteral(
             "SELECT CONCAT_WS(' ', treco, NoRec, branch, SynLast, kin1, kin2, kin3, mainbranch, DTNow) FROM atten_rec "
             "WHERE treco NOT IN ('branchsyn_tab', 'notic_tab') ORDER BY DTNow")).rows)
        s.ledger << row.at(0).toString();
    return s;
}

}  // namespace

// For example, invoice_tab gives (inbill_tab, No_Bill) and city_tab gives (user_tab, so3). Any
// table not named here gives (user_tab, so2).
std::pair<QString, QString> referenceTo(const QString& table)
{
    if (table == u"invoice_tab")
        return {QStringLiteral("inbill_tab"), QStringLiteral("No_Bill")};
    return {QStringLiteral("user_tab"), table == u"city_tab"   ? QStringLiteral("so3")
                                        : table == u"bank_tab" ? QStringLiteral("so10")
                                                               : QStringLiteral("so2")};
}

QString SoakCounts::summary() const
{
    return QStringLiteral("lost %1, duplicated %2, diverged %3, deletions not carried out %4, copies not closed %5, "
                          "ledger rows left %6")
        .arg(lost)
        .arg(duplicated)
        .arg(diverged)
        .arg(notDeleted)
        .arg(open)
        .arg(ledgerRows);
}

// `tables` holds every record table and lines table, because both are read into rows. Only the
// lines tables are also read as families.
SoakCounts countSoak(const std::vector<SoakRecord>& records, const NamedDatabases& databases)
{
    QSet<QString> tables, linesTables;
    for (const SoakRecord& r : records) {
        tables << r.table;
        if (!r.linesTable.isEmpty()) {
            tables << r.linesTable;
            linesTables << r.linesTable;
        }
    }
    std::vector<Snapshot> snaps;
    // snaps[i] belongs to databases[i]. snaps.front() is the reference, so `databases` must not be
    // empty.
    for (const auto& named : databases)
        snaps.push_back(read(*named.second, tables, linesTables));

    SoakCounts c;
    for (const SoakRecord& r : records) {
        bool lost = false, diverged = false, left = false;
        QStringList copies;
        // The master row and each of its lines, each checked as a key of its own.
        std::vector<std::pair<QString, QString>> keys{{r.table, r.noRec}};
        for (const QString& line : r.lines)
            keys.emplace_back(r.linesTable, line);
        for (const auto& [table, key] : keys) {
            // value(0) of a missing key gives an empty string, so an absent reference copy reads
            // as "".
            const QString first = snaps.front().rows[table].value(key).value(0);
            for (size_t i = 0; i < snaps.size(); ++i) {
                const QString here = snaps[i].rows[table].value(key).value(0);
                const QString& name = databases[i].first;
                copies << name + ": " + key + " " + here;
                // For a deleted record, any surviving copy marks it left, and the value checks are
                // skipped.
                if (r.deleted) {
                    left = left || !here.isEmpty();
                    continue;
                }
                lost = lost || here.isEmpty();
                // Lines keep the sender's SynAdd on the server: only the values count.
                diverged = diverged || (!here.isEmpty() && here.section(u'|', 0, 2) != first.section(u'|', 0, 2));
                // Open is counted per copy, and only for master rows. A record open at three
                // databases adds 3 to `open`.
                if (table == r.table && !here.isEmpty() && !here.endsWith(u"|4")) {
                    ++c.open;
                    c.left << QStringLiteral("open %1 %2 at %3 (%4)").arg(table, key, name, here);
                }
            }
        }
        if (!r.linesTable.isEmpty()) {
            const QStringList family = snaps.front().lines[r.linesTable].value(r.noRec);
            for (size_t i = 0; i < snaps.size(); ++i) {
                const QStringList here = snaps[i].lines[r.linesTable].value(r.noRec);
                // For a deleted record the reference family is expected to be empty, so any
                // non-empty list counts as left.
                if (here != family || (r.deleted && !here.isEmpty())) {
                    (r.deleted ? left : diverged) = true;
                    copies << databases[i].first + " lines: " + here.join(u' ');
                }
            }
        }
        // Each flag is a bool, so a record adds at most one to each of these counts, however many
        // copies fail.
        c.lost += lost;
        c.diverged += diverged;
        c.notDeleted += left;
        // The label takes the first that holds: undeleted, then diverged, then lost.
        if (left || diverged || lost)
            c.left << QStringLiteral("%1 %2 %3 (%4)")
                          .arg(left ? u"undeleted" : diverged ? u"diverged" : u"lost", r.table, r.noRec, copies.join(u"; "));
    }
    // Every key read counts here, including lines and rows of records that are not in `records`.
    for (size_t i = 0; i < snaps.size(); ++i) {
        for (const auto& [table, byKey] : snaps[i].rows)
            for (auto it = byKey.begin(); it != byKey.end(); ++it)
                if (it.value().size() > 1) {
                    ++c.duplicated;
                    c.left << QStringLiteral("duplicated %1 %2 at %3").arg(table, it.key(), databases[i].first);
                }
        c.ledgerRows += int(snaps[i].ledger.size());
        for (const QString& row : snaps[i].ledger)
            c.left << databases[i].first + ": ledger " + row;
    }
    return c;
}

}  // namespace tarvelo::test
