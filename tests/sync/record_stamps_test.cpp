/*
 * Tests the sync engine's stamp helpers: shifting a yyyyMMddhhmmss edit stamp by a clock offset
 * given in seconds, building server stamps that keep rising through a shared last value, and
 * moving a stamp back by some seconds in its own format.
 */
#include "sync/engine.h"

#include <gtest/gtest.h>


using namespace tarvelo::sync;

TEST(EditStamp, MovesByTheClockOffsetAcrossDayAndLeapYearBoundaries)
{
    EXPECT_EQ(editStampServerTime("20240229235959", "1").value(), "20240301000000");
    EXPECT_EQ(editStampServerTime("20240229235959", "-3600").value(), "20240229225959");
    // The millisecond part is dropped, and an empty offset moves the stamp by nothing.
    EXPECT_EQ(editStampServerTime("20240229235959999", "").value(), "20240229235959");
}

TEST(EditStamp, TextThatIsNoDateGivesNothing)
{
    EXPECT_FALSE(editStampServerTime("", "0"));
    EXPECT_FALSE(editStampServerTime("2024022923595", "0"));
    EXPECT_FALSE(editStampServerTime("20240230120000", "0"));
    EXPECT_FALSE(editStampServerTime("2024-02-29 12:0", "0"));
}

TEST(ServerStamp, IsServerTimeWithMillisecondsAndAlwaysAboveTheLastOne)
{
    const QDateTime at = QDateTime::fromString("20240229235959123", "yyyyMMddhhmmsszzz");
    QString last;
    EXPECT_EQ(newServerStamp(at, "1", last), "202403010000001230");
    // Five milliseconds earlier would give 202403010000001180, below the last 1230, so the result
    // is one above the last stamp.
    EXPECT_EQ(newServerStamp(at.addMSecs(-5), "1", last), "202403010000001231");
    EXPECT_EQ(newServerStamp(at.addMSecs(1), "1", last), "202403010000001240");
    EXPECT_EQ(last, "202403010000001240");
}

TEST(StampBefore, KeepsTheStampsFormAndSortsBeforeEveryStampOfThatSecond)
{
    // 00:00:30 minus 60 seconds crosses back into 29 February, and the sub-second digits are
    // dropped.
    EXPECT_EQ(stampBefore("202403010000301234", 60).value(), "20240229235930");
    EXPECT_EQ(stampBefore("2024-03-01 00:00:30.25", 60).value(), "2024-02-29 23:59:30");
    EXPECT_FALSE(stampBefore("000000", 60));
    EXPECT_FALSE(stampBefore("--", 60));
}
