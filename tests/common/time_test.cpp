/*
 * Checks time formatting and parsing under a fixed local zone, and the manual clock that lets
 * sleeping code be tested without real waiting. Each format test sets its zone first, since the
 * local forms depend on it. The clock tests wait for a thread to be asleep before moving time or
 * requesting a stop.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "tests/support/tz.h"
#include "common/timefmt.h"

using namespace velor;
using namespace std::chrono;

namespace {
using TZ = velor::test::ScopedTZ;
SysTime at(long long unixMs) { return SysTime(milliseconds(unixMs)); }
}  // namespace

TEST(TimeFormats, LocalFormsWithOffset) {
    // POSIX zone strings count west as positive, so "MSK-3" is UTC+3 and "EST5" below is UTC-5.
    TZ tz("MSK-3");
    SysTime t = at(1797400504123LL);  // 2026-12-16T05:55:04.123Z
    EXPECT_EQ(journalTime(t), "2026-12-16T08:55:04.123+03:00");
    EXPECT_EQ(rfc3339Seconds(t), "2026-12-16T08:55:04+03:00");
    EXPECT_EQ(processLogPrefix(t), "2026/12/16 08:55:04 ");
    EXPECT_EQ(localDate(t), "2026-12-16");
    EXPECT_EQ(localDateHourMinute(t), "2026-12-16-0855");
}

TEST(TimeFormats, UTCUsesZAndNegativeOffsetsKeepTheirSign) {
    {
        TZ tz("UTC0");
        EXPECT_EQ(journalTime(at(1797400504007LL)), "2026-12-16T05:55:04.007Z");
    }
    TZ tz("EST5");
    EXPECT_EQ(rfc3339Seconds(at(1797400504000LL)), "2026-12-16T00:55:04-05:00");
}

TEST(TimeFormats, ParseDatesAndRFC3339) {
    TZ tz("MSK-3");
    // A day the month lacks is refused, not rolled over into March, and the month needs both
    // digits.
    EXPECT_FALSE(parseLocalDate("2026-02-30"));
    EXPECT_FALSE(parseLocalDate("2026-1-05"));
    EXPECT_FALSE(parseLocalDate("2026-13-01"));
    EXPECT_TRUE(parseLocalDate("2024-02-29"));
    auto d = parseLocalDate("2026-12-16");
    ASSERT_TRUE(d);
    EXPECT_EQ(journalTime(*d), "2026-12-16T00:00:00.000+03:00");
    EXPECT_EQ(localMidnight(at(1797400504123LL)), *d);
    auto t = parseRFC3339("2026-12-16T08:55:04+03:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, at(1797400504000LL));
    EXPECT_FALSE(parseRFC3339("2026-12-16 08:55:04"));
}

TEST(ManualClock, SleepsWaitForAdvanceAndStop) {
    ManualClock c;
    std::stop_source ss;
    bool woke = false;
    std::thread th([&] { woke = c.sleepFor(seconds(5), ss.get_token()); });
    // Without this wait, advance could run before the sleep began; the sleep would then count its
    // five seconds from the later time and join would hang.
    c.waitForSleepers(1);
    c.advance(seconds(4));
    // Four of the five seconds have passed, so the sleep must still be pending.
    EXPECT_EQ(c.sleepers(), 1u);
    c.advance(seconds(1));
    th.join();
    EXPECT_TRUE(woke);

    std::thread th2([&] { woke = c.sleepFor(hours(1), ss.get_token()); });
    c.waitForSleepers(1);
    ss.request_stop();
    th2.join();
    // woke was true from the first sleep, so false proves that the stop ended this one. It is read
    // only after join, which keeps the plain bool free of a race.
    EXPECT_FALSE(woke);
}

// A loop that sleeps again after each wake: once advance() has ended its sleep,
// waitForSleepers returns only when the loop has run and is asleep once more,
// not while the thread it woke is still counted.
TEST(ManualClock, ASleepEndedByAdvanceNoLongerCounts) {
    ManualClock c;
    std::atomic<int> rounds{0};
    // Declared after the clock and the counter, so it is destroyed first: its destructor requests
    // the stop and joins while both still exist.
    std::jthread loop([&](std::stop_token stop) {
        while (c.sleepFor(seconds(1), stop)) {
            std::this_thread::sleep_for(milliseconds(20));  // the loop's work
            ++rounds;
        }
    });
    for (int i = 1; i <= 3; ++i) {
        c.waitForSleepers(1);
        c.advance(seconds(1));
        // The loop's 20 ms of real work normally keeps it from sleeping again before this check.
        EXPECT_EQ(c.sleepers(), 0u) << "round " << i << ": the ended sleep still counted";
        c.waitForSleepers(1);
        EXPECT_EQ(rounds.load(), i) << "round " << i;
    }
}

TEST(ManualClock, AutoAdvanceMovesTimeBySleeps) {
    ManualClock c(SysTime(seconds(100)), true);
    auto m0 = c.steadyNow();
    // With auto-advance the sleep itself moves both clocks by three seconds, so no second thread
    // is needed. The empty stop token can never request a stop.
    EXPECT_TRUE(c.sleepFor(seconds(3), {}));
    EXPECT_EQ(c.now(), SysTime(seconds(103)));
    EXPECT_EQ(c.steadyNow() - m0, seconds(3));
}
