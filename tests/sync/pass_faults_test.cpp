/*
 * Checks how the send and receive passes come through faults: bad, lost or garbled web replies, an
 * unreadable stamp, a failing server statement, an unreadable branch list, quotes in a record
 * number, and rows the server refuses. Each test queues faults with rig.web.failNext or
 * data::failStatements, runs cycles or rounds, then settles the rig and compares branches and
 * server. The helpers read a branch's tables, its transfer log (MSFG1), its message log (MSFG2)
 * and its reason log file, so the checks can name exactly what was sent, held back or reported.
 */
#include "support/sync_rig.h"
#include "sync/engine.h"

#include "data/odbc.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tarvelo;
using namespace tarvelo::test;
using Fault = RefWebService::Fault;

namespace {

int slot(RigBranch& b, const char16_t* table)
{
    // Index of the table in the branch's table set; the tests cast it to size_t to pick the
    // table's entry in Tab_Send and Tab_Rece.
    return b.tables.slotOf(table);
}

qint64 ledgerRows(const ScratchDatabase& db)
{
    // Counts every atten_rec row whatever its kin1 and kin2; zero means no exchange is left open
    // in that database.
    return db.scalar("SELECT COUNT(*) FROM atten_rec").toLongLong();
}

// Transfer-log rows of one record in one direction.
int logged(RigBranch& b, const QString& noRec, const QString& direction)
{
    int n = 0;
    // Starts at row 1, so row 0 of the grid is never counted; column 2 is matched against the
    // record number and column 1 against the direction.
    for (int r = 1; r < b.logs.MSFG1.rows(); ++r)
        if (b.logs.MSFG1.textMatrix(r, 2) == noRec && b.logs.MSFG1.textMatrix(r, 1) == direction)
            ++n;
    return n;
}

// Lines holding all of `texts`: of the message log, or (`reasonLog`) of the reason log.
int lines(RigBranch& b, const QStringList& texts, bool reasonLog = false)
{
    QStringList all;
    QFile f(b.errors.reasons.path());
    // When the reason log cannot be opened, `all` stays empty and the count is 0.
    if (reasonLog && f.open(QIODevice::ReadOnly))
        all = QString::fromUtf8(f.readAll()).split(u'\n');
    // Runs only for the message log; the condition is false from the start when `reasonLog` is
    // set.
    for (int r = 1; !reasonLog && r < b.logs.MSFG2.rows(); ++r)
        all << b.logs.MSFG2.textMatrix(r, 0);
    // A line counts only if it contains every text; with an empty `texts` list every line would
    // count.
    return int(std::count_if(all.begin(), all.end(), [&](const QString& line) {
        return std::all_of(texts.begin(), texts.end(), [&](const QString& t) { return line.contains(t); });
    }));
}

// Every branch holds the record closed, or none but `owner`, which waits to send it; every ledger is empty.
void expectClosedEverywhere(SyncRig& rig, const QString& table, const QString& noRec, RigBranch* owner = nullptr)
{
    for (const auto& b : rig.branches) {
        // With no owner every branch must hold SynAdd 4; with an owner, the owner holds "1" and
        // the others an empty value, e.g. A as owner in a rig of three gives "1" at 01 and "" at
        // 02 and 03.
        const QString expected = owner && b.get() != owner ? "" : owner ? "1" : "4";
        EXPECT_EQ(b->value(table, noRec, "SynAdd"), expected) << noRec.toStdString() << " at " << b->number.toStdString();
        EXPECT_EQ(ledgerRows(b->db), 0) << b->number.toStdString();
    }
    EXPECT_EQ(ledgerRows(rig.server), 0);
}

// The tests pair kBegins with the line naming a refused step and kEnds with the line written once
// that step passes again.
const QString kBegins = QStringLiteral("سجل مؤجل عن الارسال: ");
const QString kEnds = QStringLiteral("انتهى تأجيل السجل: ");

}  // namespace

TEST(PassFaults, WebServiceFailingForAWhileLosesAndDuplicatesNothing)
{
    SyncRig rig;
    QStringList records;
    // Four records from A (0100001 to 0100004) and two from B (0200001, 0200002), collected so
    // each can be checked at every branch.
    for (int i = 1; i <= 4; ++i)
        rig.A().add("city_tab", records.emplace_back(QStringLiteral("010000%1").arg(i)));
    for (int i = 1; i <= 2; ++i)
        rig.B().add("city_tab", records.emplace_back(QStringLiteral("020000%1").arg(i)));
    // Faults are queued in order: eleven save_syn.php calls and two delete_syn.php calls misbehave
    // before the service answers normally.
    rig.web.failNext("save_syn.php", 2, Fault::reply("NO"));
    rig.web.failNext("save_syn.php", 2, Fault::garbageAfterWork());
    rig.web.failNext("save_syn.php", 2, Fault::httpError(500));
    rig.web.failNext("save_syn.php", 3, Fault::lostReply());
    rig.web.failNext("save_syn.php", 2, Fault::reply("<?php error"));
    rig.web.failNext("delete_syn.php", 2, Fault::lostReply());
    for (int i = 0; i < 4; ++i)
        rig.round();
    ASSERT_GT(rig.settle(), 0);

    for (const auto& b : rig.branches) {
        EXPECT_EQ(b->count("city_tab"), 6) << b->number.toStdString();
        EXPECT_EQ(b->count("city_tab", "SynAdd = '4'"), 6) << b->number.toStdString();
        EXPECT_EQ(ledgerRows(b->db), 0) << b->number.toStdString();
        // A branch logs its own records as sent ("1") and the others as received ("2"); at branch
        // 01, record 0100003 starts with "01", so "1" is expected, exactly once.
        for (const QString& no : records)
            EXPECT_EQ(logged(*b, no, no.startsWith(b->number) ? "1" : "2"), 1)
                << no.toStdString() << " in " << b->number.toStdString();
    }
    EXPECT_EQ(rig.serverCount("city_tab", "SynAdd = '4'"), 6);
    EXPECT_EQ(ledgerRows(rig.server), 0);
}

TEST(PassFaults, OwnUnsentEditIsNotOverwrittenByAnOlderServerVersion)
{
    SyncRig rig;
    rig.A().add("city_tab", "0100001", {{"Na_Rec", "first"}});
    ASSERT_GT(rig.settle(), 0);

    rig.A().edit("city_tab", "0100001", {{"Na_Rec", "edit in A"}, {"No_Branch", "01"}, {"DatTim1", "20300101000000"}});
    rig.A().cycle();
    rig.B().edit("city_tab", "0100001", {{"Na_Rec", "edit in B"}, {"No_Branch", "02"}, {"DatTim1", "20300101000005"}});
    // B's later edit fails to send, so it must stay pending (SynAdd 1) and keep its text rather
    // than take the older version A already stored.
    rig.web.failNext("save_syn.php", 1, Fault::reply("NO"));
    rig.B().cycle();
    EXPECT_EQ(rig.B().value("city_tab", "0100001", "Na_Rec"), "edit in B");
    EXPECT_EQ(rig.B().value("city_tab", "0100001", "SynAdd"), "1");

    ASSERT_GT(rig.settle(), 0);
    EXPECT_EQ(rig.serverValue("city_tab", "0100001", "Na_Rec"), "edit in B");
    for (const auto& b : rig.branches) {
        EXPECT_EQ(b->value("city_tab", "0100001", "Na_Rec"), "edit in B") << b->number.toStdString();
        EXPECT_EQ(ledgerRows(b->db), 0) << b->number.toStdString();
    }
}

TEST(PassFaults, RowWithAnUnreadableStampIsCountedAndTheRowsAfterItGoOn)
{
    SyncRig rig(2);
    // The middle row's stamp cannot be read; the rows on either side must still go, and the bad
    // one is counted once in Tab_Send.
    rig.A().add("city_tab", "0100001", {{"DatTim1", "20240101000000"}});
    rig.A().add("city_tab", "0100002", {{"DatTim1", "2024-13-01 xx"}});
    rig.A().add("city_tab", "0100003", {{"DatTim1", "20240301000000"}});
    rig.A().cycle();
    EXPECT_EQ(rig.serverCount("city_tab"), 2);
    EXPECT_EQ(rig.A().value("city_tab", "0100002", "SynAdd"), "1");
    EXPECT_EQ(rig.A().tables.Tab_Send[size_t(slot(rig.A(), u"city_tab"))], 1);

    // The server holds three rows once this one is added; B takes two and counts one in Tab_Rece.
    rig.server.exec("INSERT INTO city_tab (no_rec, No_Branch, SynAdd, SynDele, DatTim1, DatTim2) "
                    "VALUES ('0100009', '01', '0', '0', '20240101000000', NULL)");
    rig.B().cycle();
    EXPECT_EQ(rig.B().count("city_tab"), 2);
    EXPECT_EQ(rig.B().tables.Tab_Rece[size_t(slot(rig.B(), u"city_tab"))], 1);
}

TEST(PassFaults, FailedServerLookUpInTheSendPassLeavesWorkPending)
{
    SyncRig rig(2);
    rig.A().add("city_tab", "0100001");
    // Only the first matching lookup on the server fails, so the first cycle stores nothing and
    // the second succeeds.
    data::failStatements("^select \\* from city_tab where No_Rec", 1, rig.server.name());
    rig.A().cycle();
    data::clearStatementFailures();
    EXPECT_EQ(rig.serverCount("city_tab"), 0);
    EXPECT_EQ(rig.A().tables.Tab_Send[size_t(slot(rig.A(), u"city_tab"))], 1);
    rig.A().cycle();
    EXPECT_EQ(rig.serverCount("city_tab"), 1);
}

TEST(PassFaults, FailedOrEmptyBranchListKeepsTheLastGoodCount)
{
    SyncRig rig;
    RigBranch& a = rig.A();
    a.cycle();
    // After a good read A lists the other two branches; the later failed and empty reads must
    // leave this list as it was.
    ASSERT_EQ(a.state.Ans_Branches, QStringList({"02", "03"}));

    data::failStatements("from branch_tab", 1, a.db.name());
    a.branch.Bra_Only = -1;
    sync::Read_Branch_Set(a.ctx);
    data::clearStatementFailures();
    EXPECT_EQ(a.state.Ans_Branches, QStringList({"02", "03"}));
    EXPECT_EQ(a.window.XXXK.foreColor(), sync::StatusLabelModel::Red);
    // A failed read shows red with kLocalDbError in slot 7 of Label2; an empty table instead shows
    // orange.
    EXPECT_EQ(a.window.Label2.text(7), sync::kLocalDbError);

    a.db.exec("DELETE FROM branch_tab");
    sync::Read_Branch_Set(a.ctx);
    EXPECT_EQ(a.state.Ans_Branches, QStringList({"02", "03"}));
    EXPECT_EQ(a.window.XXXK.foreColor(), sync::StatusLabelModel::Orange);
}

TEST(PassFaults, RecordNumberWithAQuoteTravelsAsData)
{
    SyncRig rig;
    // Holds quotes and a backslash so a statement built by pasting text would break; both rows
    // must arrive with their values unchanged.
    const QString tricky = "01'0001\\' or '1'='1";
    rig.A().add("city_tab", tricky, {{"Na_Rec", "a'b"}});
    rig.A().add("city_tab", "0100002");
    ASSERT_GT(rig.settle(), 0);
    for (const auto& b : rig.branches) {
        EXPECT_EQ(b->count("city_tab"), 2) << b->number.toStdString();
        EXPECT_EQ(b->value("city_tab", tricky, "Na_Rec"), "a'b") << b->number.toStdString();
        EXPECT_EQ(b->value("city_tab", tricky, "SynAdd"), "4") << b->number.toStdString();
        EXPECT_EQ(ledgerRows(b->db), 0);
    }
    EXPECT_EQ(ledgerRows(rig.server), 0);
}

TEST(PassFaults, LineTheServerRefusesIsSetAsideItsMasterWaitsAndTheRowsBehindItLeave)
{
    SyncRig rig;
    RigBranch& a = rig.A();
    rig.server.exec("ALTER TABLE rowvoi_tab MODIFY Na_Rec VARCHAR(8)");
    for (const QString no : {"2401000001", "2401000002"}) {
        // Each invoice gets one line named no + "1"; only 2401000001's line carries the long name,
        // so invoice 2401000002 can close while 2401000001 waits.
        a.add("rowvoi_tab", no + "1", {{"NRS1", no}, {"DRS1", "r1"}, {"Na_Rec", no.endsWith(u'1') ? "far too long" : "ok"}});
        a.add("invoice_tab", no, {{"DRS1", "r1"}, {"CRS1", "1"}, {"CRS2", "0"}});
    }
    ASSERT_GT(rig.settle(), 0);
    expectClosedEverywhere(rig, "invoice_tab", "2401000002");
    expectClosedEverywhere(rig, "invoice_tab", "2401000001", &a);
    const QString step = "send pass on rowvoi_tab at record 24010000011";
    const QStringList named{step + ": the server refuses the row: ", "Data too long for column 'Na_Rec'",
                            "invoice_tab 2401000001 waits for it"};
    EXPECT_EQ(lines(a, QStringList(named) << kBegins), 1);
    EXPECT_EQ(lines(a, named, true), 1);

    // Widening the column lets the refused line through on the next settle, which releases its
    // invoice and writes the kEnds line.
    rig.server.exec("ALTER TABLE rowvoi_tab MODIFY Na_Rec TEXT");
    ASSERT_GT(rig.settle(), 0);
    expectClosedEverywhere(rig, "invoice_tab", "2401000001");
    EXPECT_EQ(rig.C().value("rowvoi_tab", "24010000011", "Na_Rec"), "far too long");
    EXPECT_EQ(lines(a, {kEnds + data::leftToRight(step)}), 1);
    EXPECT_EQ(lines(a, {step + ": works again"}, true), 1);
}

TEST(PassFaults, RefusedPictureIsTakenBackAndNotAnnouncedAgainUntilTheServerTakesIt)
{
    SyncRig rig;
    RigBranch& a = rig.A();
    rig.server.exec("ALTER TABLE picstream_tab MODIFY Na_Rec VARCHAR(8)");
    a.add("city_tab", "0100001");
    a.add("picstream_tab", "0100002", {{"NoID", "0100001"}, {"rec_tab", "city_tab"}, {"Na_Rec", "far too long"}});
    // Taking back the refused picture must be retried after this failure, and the picture must
    // still not be announced a second time.
    rig.web.failNext("delete_syn.php", 1, Fault::httpError(500));  // the first take-back fails
    ASSERT_GT(rig.settle(), 0);
    for (int i = 0; i < 3; ++i)
        rig.round();
    // Only one save request for the picture is allowed over all the rounds, showing it was not
    // announced again while refused.
    EXPECT_EQ(rig.web.requestsTo("save_syn.php").filter("treco=picstream_tab").size(), 1);
    expectClosedEverywhere(rig, "city_tab", "0100001");
    expectClosedEverywhere(rig, "picstream_tab", "0100002", &a);
    EXPECT_EQ(lines(a, {kBegins, "send pass on picstream_tab at record 0100002: the server refuses the row"}), 1);

    rig.server.exec("ALTER TABLE picstream_tab MODIFY Na_Rec TEXT");
    ASSERT_GT(rig.settle(), 0);
    expectClosedEverywhere(rig, "picstream_tab", "0100002");
    EXPECT_EQ(lines(a, {kEnds, "send pass on picstream_tab at record 0100002"}), 1);
}

TEST(PassFaults, InvoiceCountingMoreLinesThanExistAnywhereIsNamedUntilItsCountIsMended)
{
    SyncRig rig;
    RigBranch& a = rig.A();
    a.add("rowvoi_tab", "24010000011", {{"NRS1", "2401000001"}, {"DRS1", "r1"}});
    // CRS1 claims two lines of revision r1 while only one exists anywhere, so the invoice is held
    // and named in the reason log.
    a.add("invoice_tab", "2401000001", {{"DRS1", "r1"}, {"CRS1", "2"}, {"CRS2", "0"}});
    ASSERT_GT(rig.settle(), 0);
    const QString step = "send pass on invoice_tab at record 2401000001";
    EXPECT_EQ(lines(a, {step + ": its CRS1 says 2 rowvoi_tab rows of its revision r1; this branch holds 1 and the "
                           "server can bring 0 more"}, true), 1);
    EXPECT_EQ(lines(a, {kBegins, step}), 1);

    // Mending the count to 1 lets the invoice go on the next settle and ends the hold.
    a.edit("invoice_tab", "2401000001", {{"CRS1", "1"}});
    ASSERT_GT(rig.settle(), 0);
    expectClosedEverywhere(rig, "invoice_tab", "2401000001");
    EXPECT_EQ(lines(a, {kEnds, step}), 1);
}
