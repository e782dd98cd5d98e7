// The reference web service serves its scripts as a real server does: requests at the same time,
// each on a connection of its own; a stored row stamped when its statement starts and seen by
// other connections only once it commits, a store delay later; the writes of one record one at a
// time, in arrival order.
#include "data/http_client.h"
#include "data/web_service.h"
#include "support/ref_web_service.h"
#include "support/test_db.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tarvelo;
using namespace std::chrono_literals;
using test::RefWebService;

namespace {

class ScriptsAtTheSameTime : public ::testing::Test {
protected:
    test::ScratchDatabase server{"server"};
    RefWebService web;

    // save_syn.php of city `norec` (kin2 as given), or its delete_syn.php.
    QString url(const QString& norec, const QString& kin2 = "0", bool remove = false) const
    {
        const data::DbSettings s = server.settings();
        data::QueryItems q{{"host", s.host}, {"user", s.user}, {"pasw", s.password}, {"datb", s.name},
                           {"treco", "city_tab"}, {"SynLast", "20240101101010"}, {"norec", norec}, {"kin1", "0"}};
        if (!remove)
            q.insert(q.end(), {{"branch", "01"}, {"kin2", kin2}, {"mainbranch", "0"}});
        return data::webRequestUrl(web.baseUrl(), remove ? "delete_syn.php" : "save_syn.php", q);
    }

    static QString get(const QString& url)
    {
        data::HttpClient client(30s);
        const data::HttpReply reply = client.getText(url);
        return reply.ok ? QString::fromUtf8(reply.body) : "failed: " + reply.error;
    }

    static std::future<QString> later(const QString& url)
    {
        return std::async(std::launch::async, [url] { return get(url); });
    }

    static bool done(const std::future<QString>& f) { return f.wait_for(0s) == std::future_status::ready; }

    // Stores from now on commit `ms` after their stamp.
    void storesWait(std::chrono::milliseconds ms)
    {
        RefWebService::StoreDelay d;
        d.min = d.max = ms;
        web.setStoreDelay(d);
    }

    // Whether `stores` are under way at once before long.
    bool inFlight(int stores) const
    {
        for (int i = 0; i < 5000 && web.delayedInFlight() < stores; ++i)
            std::this_thread::sleep_for(2ms);
        return web.delayedInFlight() >= stores;
    }

    // The record's rows: how many, or a column of them.
    QString rows(const QString& norec, const QString& what = "COUNT(*)") const
    {
        return server.scalar("SELECT " + what + " FROM atten_rec WHERE NoRec = '" + norec + "'");
    }
    QString stamp(const QString& norec) const { return rows(norec, "DTNow"); }
};

}  // namespace

TEST_F(ScriptsAtTheSameTime, StoresRunAtOnceEachStampedAtItsStartAndSeenFromItsCommitOn)
{
    storesWait(5s);
    std::vector<std::future<QString>> slow;
    for (const char* norec : {"0100001", "0100002", "0100003"})
        slow.push_back(later(url(norec)));
    ASSERT_TRUE(inFlight(3)) << "no lock around the service's database work";
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM atten_rec"), "0") << "nothing committed yet";

    // A row posted later commits at once and is seen first.
    web.setStoreDelay(RefWebService::StoreDelay::none());
    const QDateTime beforeLater = QDateTime::currentDateTime();
    EXPECT_EQ(get(url("0100009")), "OK");
    EXPECT_FALSE(done(slow[0])) << "a store of another record waits for nothing";
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM atten_rec"), "1");
    for (auto& f : slow)
        EXPECT_EQ(f.get(), "OK");
    EXPECT_TRUE(web.waitForDelayed(5s));
    for (const char* norec : {"0100001", "0100002", "0100003"}) {
        EXPECT_LT(stamp(norec), stamp("0100009"));
        EXPECT_LE(QDateTime::fromString(stamp(norec).left(17), "yyyyMMddhhmmsszzz"), beforeLater);
        EXPECT_TRUE(web.visibleBehindLaterStamp(stamp(norec)));
    }
    EXPECT_FALSE(web.visibleBehindLaterStamp(stamp("0100009")));
    EXPECT_EQ(web.rowsVisibleOutOfOrder(), 3);
    EXPECT_EQ(web.storesDone(), 4);
}

TEST_F(ScriptsAtTheSameTime, WritesOfOneRecordTakeTurnsAndTheLaterPostStays)
{
    storesWait(5s);
    auto first = later(url("0100001", "0"));
    ASSERT_TRUE(inFlight(1));
    web.setStoreDelay(RefWebService::StoreDelay::none());
    auto second = later(url("0100001", "5"));
    ASSERT_TRUE(inFlight(2));
    EXPECT_EQ(get(url("0100002")), "OK") << "another record's store waits for neither";
    EXPECT_FALSE(done(first));
    EXPECT_EQ(second.get(), "OK");
    EXPECT_TRUE(done(first)) << "the later post waited for the earlier one's commit";
    EXPECT_EQ(rows("0100001", "GROUP_CONCAT(kin2)"), "5") << "one row, the later post's";

    // A deletion posted while a store of its record waits for its commit comes after it.
    storesWait(5s);
    auto third = later(url("0100001", "7"));
    ASSERT_TRUE(inFlight(1));
    web.setStoreDelay(RefWebService::StoreDelay::none());
    EXPECT_EQ(get(url("0100001", "", true)), "1");
    EXPECT_TRUE(done(third));
    EXPECT_EQ(rows("0100001"), "0");
    EXPECT_EQ(rows("0100002"), "1");
}

TEST_F(ScriptsAtTheSameTime, ASeedReplaysItsDelaysDraw)
{
    RefWebService::StoreDelay delay{0ms, 0ms, 50, 1ms, 1ms, 7};
    const auto slowOf = [&](int from) {
        web.setStoreDelay(delay);
        const qint64 before = web.slowStores();
        for (int i = from; i < from + 30; ++i)
            EXPECT_EQ(get(url(QString::number(i))), "OK");
        return web.slowStores() - before;
    };
    const qint64 first = slowOf(0);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 30);
    EXPECT_EQ(slowOf(100), first);
    delay.slowPercent = 0;
    EXPECT_EQ(slowOf(200), 0);
}

TEST_F(ScriptsAtTheSameTime, AStopDuringAStoresDelayRollsItBack)
{
    storesWait(60s);
    auto save = later(url("0100001"));
    ASSERT_TRUE(inFlight(1));
    web.stop();
    EXPECT_NE(save.get(), "OK");
    EXPECT_EQ(rows("0100001"), "0");
}
