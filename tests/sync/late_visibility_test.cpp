// Rows that show on the server only after later-stamped ones, as they do when the server's scripts
// and the branches run at once: a script stamps its row when its statement starts and the row
// shows when it commits; a sender stamps a record before it announces it and writes it after the
// reply. Each kind of row is held back while one other branch runs a cycle (which copies rows
// stamped after it); every exchange still ends and every copy ends equal.
#include "support/held_back.h"
#include "data/odbc.h"
#include "support/sync_rig.h"

#include <gtest/gtest.h>

using namespace tarvelo;
using namespace tarvelo::test;
using namespace std::chrono_literals;

// Per kind of row: the server table, and which rows of the record.
const char* const kKinds[][3] = {
    {"record announcement", "atten_rec", "kin1 = '0' AND kin2 = '0'"},
    {"answer about a record", "atten_rec", "kin1 = '1' AND kin2 = '0'"},
    {"record closing", "atten_rec", "kin1 = '0' AND kin2 = '1'"},
    {"answer to a record closing", "atten_rec", "kin1 = '1' AND kin2 = '1'"},
    {"deletion announcement", "atten_rec", "kin1 = '2' AND kin2 = '0'"},
    {"acceptance of a deletion", "atten_rec", "kin1 = '3' AND kin2 = '0'"},
    {"deletion closing", "atten_rec", "kin1 = '2' AND kin2 = '1'"},
    {"answer to a deletion closing", "atten_rec", "kin1 = '3' AND kin2 = '1'"},
    {"record row", "city_tab", "1 = 1"},
};

TEST(LateVisibility, EveryRowKindShowingBehindALaterOneIsTakenAndEveryExchangeEnds)
{
    SyncRig rig(3, 5s, Tick::Program);
    ASSERT_GT(rig.settle(), 0);
    int n = 0;
    for (const auto& [name, table, kind] : kKinds) {
        SCOPED_TRACE(name);
        const bool ledger = QString(table) == u"atten_rec";
        const QString x = QStringLiteral("01%1").arg(++n * 2, 5, 10, QChar(u'0'));
        const QString y = QStringLiteral("01%1").arg(n * 2 + 1, 5, 10, QChar(u'0'));
        const QString about = QString(ledger ? "NoRec" : "no_rec") + " = '" + x + "'";
        // Each branch's rows of the kind wait until both others have run a cycle.
        std::vector<std::unique_ptr<HeldBack>> held;
        for (size_t i = 0; i < rig.branches.size(); ++i)
            held.push_back(std::make_unique<HeldBack>(
                rig.server, table, ledger ? "CONCAT_WS('|', NoRec, branch, treco, SynLast, kin1)" : "no_rec",
                ledger ? "CONCAT_WS('|', NoRec, branch, treco, SynLast, kin1, kin2, DTNow)"
                       : "CONCAT_WS('|', no_rec, DatTim2, SynAdd, SynDele)"));
        int heldRows = 0;
        auto rounds = [&](int count) {
            for (int r = 0; r < count; ++r)
                for (size_t i = 0; i < rig.branches.size(); ++i) {
                    held[i]->show();
                    held[i]->seen(about);
                    rig.branches[i]->cycle();
                    heldRows += held[i]->hold(about + " AND " + kind + (ledger ? " AND branch = '" : " AND No_Branch = '")
                                              + rig.branches[i]->number + "'");
                }
            for (auto& h : held)
                h->show();
        };
        // X, then Y stamped after it: Y's rows may show first.
        rig.A().add("city_tab", x);
        rig.A().add("city_tab", y);
        rounds(5);
        rig.A().remove("city_tab", x);
        rounds(6);
        EXPECT_GT(heldRows, 0);
        for (const auto& b : rig.branches) {
            EXPECT_EQ(b->count("city_tab", "no_rec = '" + x + "'"), 0) << b->number.toStdString();
            EXPECT_EQ(b->value("city_tab", y, "SynAdd"), "4") << b->number.toStdString();
            EXPECT_EQ(rig.exchangeRows(b->db), 0) << "ledger of " << b->number.toStdString();
        }
        EXPECT_EQ(rig.serverCount("city_tab", "no_rec = '" + x + "'"), 0);
        EXPECT_EQ(rig.exchangeRows(rig.server), 0);
    }
}

// B accepted A's deletion with its reply lost, so it kept its copy, and its person edits it; B's
// cycle stores the new version after A has read the answers and before A carries the deletion out.
TEST(LateVisibility, AVersionStoredWhileTheDeletionIsCarriedOutStaysEverywhere)
{
    SyncRig rig;
    rig.A().add("city_tab", "0100001");
    ASSERT_GT(rig.settle(), 0);
    rig.web.failNext("save_syn.php", 1,
                     RefWebService::Fault::lostReply().when("norec=0100001&branch=02&kin1=3&kin2=0"));
    rig.A().remove("city_tab", "0100001");
    rig.round();
    rig.B().edit("city_tab", "0100001", {{"Ne_Rec", "edited at 02"}});
    bool answersRead = false, ranB = false;
    data::observeStatements([&](const QString& database, const QString& sql) {
        answersRead = answersRead || (database == rig.server.name() && sql.startsWith("select * from atten_rec"));
    });
    rig.A().onPump = [&] {
        if (answersRead && !std::exchange(ranB, true))
            rig.B().cycle();
    };
    rig.A().cycle();
    data::observeStatements({});
    rig.A().onPump = nullptr;
    ASSERT_TRUE(ranB);
    ASSERT_GT(rig.settle(), 0);
    EXPECT_EQ(rig.serverValue("city_tab", "0100001", "Ne_Rec"), "edited at 02");
    for (const auto& b : rig.branches) {
        EXPECT_EQ(b->value("city_tab", "0100001", "Ne_Rec"), "edited at 02") << b->number.toStdString();
        EXPECT_EQ(rig.exchangeRows(b->db), 0) << b->number.toStdString();
    }
}

// B's person edits C's record, then A's; A stamps its version first but stores it while B announces
// B's. B's version is not stored over A's, its announcement goes, and the newer edit stands.
TEST(LateVisibility, AVersionStoredWhileAnotherIsAnnouncedStandsAndTheOtherAnnouncementGoes)
{
    SyncRig rig;
    rig.C().add("city_tab", "0300001");
    ASSERT_GT(rig.settle(), 0);
    const QDateTime now = QDateTime::currentDateTime();
    rig.B().edit("city_tab", "0300001", {{"Ne_Rec", "at 02"}, {"DatTim1", now.addSecs(1).toString("yyyyMMddhhmmss")}});
    rig.A().edit("city_tab", "0300001", {{"Ne_Rec", "at 01"}, {"DatTim1", now.addSecs(2).toString("yyyyMMddhhmmss")}});
    rig.A().ctx.clock = [] { return QDateTime::currentDateTime().addSecs(-2); };
    bool read = false, ranA = false;
    data::observeStatements([&](const QString& database, const QString& sql) {
        read = read || (database == rig.server.name() && sql.contains("No_Rec = '0300001'"));
    });
    rig.B().onPump = [&] {
        if (read && !std::exchange(ranA, true))
            rig.A().cycle();
    };
    rig.B().cycle();
    data::observeStatements({});
    ASSERT_TRUE(ranA);
    ASSERT_GT(rig.settle(), 0);
    EXPECT_EQ(rig.serverValue("city_tab", "0300001", "CONCAT(Ne_Rec, '/', SynAdd)"), "at 01/4");
    EXPECT_EQ(rig.exchangeRows(rig.server), 0);
    for (const auto& b : rig.branches)
        EXPECT_EQ(recordsAndExchanges(b->db), recordsAndExchanges(rig.server)) << b->number.toStdString();
}
