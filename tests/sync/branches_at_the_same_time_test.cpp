// The rig's branches at the same time (SyncRig::overlap): a round's cycles each on a thread of its
// own, taking turns where a web request waits, as the programs of a deployment run.
#include "data/odbc.h"
#include "support/sync_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace tarvelo;
using namespace tarvelo::test;
using namespace std::chrono_literals;

TEST(BranchesAtTheSameTime, CyclesOverlapWhereARequestWaitsAndEachBranchRunsOnceAtATime)
{
    SyncRig rig{3, 5s, Tick::Program};
    rig.overlap(11);
    rig.web.setStoreDelay(RefWebService::StoreDelay::none());
    for (int i = 1; i <= 4; ++i) {
        rig.A().add("city_tab", QStringLiteral("01%1").arg(i, 5, 10, QChar(u'0')));
        rig.B().add("bank_tab", QStringLiteral("02%1").arg(i, 5, 10, QChar(u'0')));
        rig.C().add("nati_tab", QStringLiteral("03%1").arg(i, 5, 10, QChar(u'0')));
    }
    std::mutex m;
    std::vector<size_t> running, started;
    bool twiceAtOnce = false;
    size_t mostAtOnce = 0;
    const auto cycle = [&](size_t i) {
        {
            std::lock_guard lock(m);
            twiceAtOnce = twiceAtOnce || std::count(running.begin(), running.end(), i) > 0;
            running.push_back(i);
            started.push_back(i);
            mostAtOnce = std::max(mostAtOnce, running.size());
        }
        rig.branches.at(i)->cycle();
        std::lock_guard lock(m);
        running.erase(std::find(running.begin(), running.end(), i));
    };
    for (int round = 0; round < 4; ++round)
        rig.together({0, 1, 2, 0}, cycle);
    EXPECT_EQ(started.size(), 16u);
    EXPECT_EQ(started.front(), 0u) << "the first of the order starts";
    EXPECT_FALSE(twiceAtOnce) << "a branch's next cycle waits until its cycle has ended";
    EXPECT_EQ(mostAtOnce, 3u) << "every branch was in a cycle at once";
    EXPECT_GT(rig.handOvers(), 0);
    EXPECT_GT(rig.overlapped(), 0) << "a branch worked while another's request was under way";
    // Each sender's records stand on the server (whether every branch has read them yet depends on
    // the order their rows became visible in).
    EXPECT_EQ(rig.serverCount("city_tab") + rig.serverCount("bank_tab") + rig.serverCount("nati_tab"), 12);
}

TEST(BranchesAtTheSameTime, AStatementFailureACycleArmsFailsNothingOfAnotherBranchsCycle)
{
    SyncRig rig;
    rig.overlap(5);
    rig.B().add("city_tab", "0200001");
    rig.together({0, 1}, [&](size_t i) {
        if (i == 0)
            data::failStatements(QStringLiteral("."), 1 << 20);
        rig.branches.at(i)->cycle();
    });
    EXPECT_EQ(rig.serverValue("city_tab", "0200001", "No_Branch"), "02") << "B's cycle ran untouched";
    EXPECT_EQ(rig.A().count("city_tab"), 0) << "every statement of A's cycle failed";
    // Ended with its cycle's thread: nothing is left armed here.
    rig.A().cycle();
    EXPECT_EQ(rig.A().value("city_tab", "0200001", "No_Branch"), "02");
}

TEST(BranchesAtTheSameTime, RowsBecomeVisibleOutOfStampOrderWhileOtherBranchesRead)
{
    SyncRig rig{3, 5s, Tick::Program};
    rig.overlap(3);
    RefWebService::StoreDelay delay = RefWebService::StoreDelay::realistic(3);
    delay.slowPercent = 0;
    rig.web.setStoreDelay(delay);
    for (int round = 0; round < 30 && rig.web.rowsVisibleOutOfOrder() == 0; ++round)
        rig.round();
    EXPECT_GT(rig.web.rowsVisibleOutOfOrder(), 0);
    EXPECT_GT(rig.overlapped(), 0);
}
