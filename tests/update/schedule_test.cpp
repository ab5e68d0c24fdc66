// The daily check schedule, on the manual clock and in UTC.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper/update/updater.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Feeds scheduleCheck chosen moments as if they were the service's ticks, and judges each by the
// due flag it leaves behind. The first tick past the daily minute draws a jitter and fixes a
// pending moment; a tick at or after that moment saves the day and sets due. env.random scripts
// the jitter and counts the draws, which shows whether a tick planned anew or kept the pending
// moment.
const SysTime kMidnight = SysTime(seconds(1804636800));  // 2027-03-10 00:00 UTC

class Schedule : public ::testing::Test {
protected:
    void SetUp() override { u = test::directUpdater(env); }
    void setMinute(int64_t m) {
        std::lock_guard lk(u->mu);
        u->schedule.Minute = m;
    }
    // Reading also clears the flag, so a later true can only come from a later tick.
    bool takeDue() {
        std::lock_guard lk(u->mu);
        bool d = u->due;
        u->due = false;
        return d;
    }
    UpdateSchedule schedule() {
        std::lock_guard lk(u->mu);
        return u->schedule;
    }

    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
};

TEST_F(Schedule, OnceADayAfterTheMinuteAndAJitter) {
    setMinute(600);
    env.random.push({0x01, 0x2c});  // 300: the jitter
    // 14:00 is past minute 600 (10:00), so this tick only plans: the jitter counts from the tick,
    // giving 14:05:00. The tick at 299 s falls one second short.
    u->scheduleCheck(kMidnight + hours(14));
    EXPECT_FALSE(takeDue());
    u->scheduleCheck(kMidnight + hours(14) + seconds(299));
    EXPECT_FALSE(takeDue());
    u->scheduleCheck(kMidnight + hours(14) + seconds(300));
    EXPECT_TRUE(takeDue());
    EXPECT_EQ(schedule(), (UpdateSchedule{600, "2027-03-10"}));
    EXPECT_NE(test::readFile(env.statePath()).find("\"schedule\":{\"minute\":600,\"day\":\"2027-03-10\"}"),
              std::string::npos);

    size_t asked = env.random.calls();
    u->scheduleCheck(kMidnight + hours(20));
    EXPECT_FALSE(takeDue()) << "one check a day";
    EXPECT_EQ(env.random.calls(), asked);

    // A restart reads the day back and makes nothing due again that day.
    u.reset();
    // The app's own hold on the updater goes too, so the new one can learn the day only from the
    // state file, read by loadAwareness before the tick.
    env.app.updates.reset();
    auto again = std::make_shared<AppUpdater>(env.app, env.seams());
    again->loadAwareness();
    test::listenOnFreePort(*again);
    again->scheduleCheck(kMidnight + hours(23));
    std::lock_guard lk(again->mu);
    EXPECT_FALSE(again->due);
    EXPECT_EQ(again->schedule, (UpdateSchedule{600, "2027-03-10"}));
}

TEST_F(Schedule, NothingBeforeTheMinute) {
    setMinute(600);
    u->scheduleCheck(kMidnight + hours(9) + minutes(59) + seconds(59));
    EXPECT_EQ(env.random.calls(), 0u);
    u->scheduleCheck(kMidnight + hours(10));
    EXPECT_EQ(env.random.calls(), 1u);
    EXPECT_TRUE(takeDue()) << "a jitter of 0";
}

TEST_F(Schedule, AJitterPastMidnightFiresTheNextDayAtTheMinute) {
    setMinute(1439);
    env.random.push({0x01, 0x2c});  // 300 s after 23:59:30 is 00:04:30 tomorrow
    u->scheduleCheck(kMidnight + hours(23) + minutes(59) + seconds(30));
    EXPECT_FALSE(takeDue());
    const SysTime tomorrow = kMidnight + hours(24);
    // 00:05 is already past the pending 00:04:30, yet each of these ticks comes before minute 1439
    // (23:59) of the new day.
    for (minutes t : {minutes(5), minutes(30), minutes(hours(12)), hours(23) + minutes(58)}) {
        u->scheduleCheck(tomorrow + t);
        EXPECT_FALSE(takeDue()) << "nothing after midnight before the minute";
    }
    u->scheduleCheck(tomorrow + hours(23) + minutes(59));
    EXPECT_TRUE(takeDue()) << "the pending moment is in the past";
    EXPECT_EQ(env.random.calls(), 1u) << "no new jitter";
    EXPECT_EQ(schedule().Day, "2027-03-11");
}

TEST_F(Schedule, AFailedSaveIsTriedAgainOnTheNextTick) {
    setMinute(0);
    // A directory in the state file's place makes the save fail.
    std::filesystem::create_directory(env.statePath());
    u->scheduleCheck(kMidnight + hours(1));
    EXPECT_FALSE(takeDue());
    {
        std::lock_guard lk(u->mu);
        EXPECT_EQ(u->lastError, "не удалось сохранить расписание обновлений");
        EXPECT_EQ(u->schedule.Day, "");
        // The moment stays pending and the day unset, so the next tick retries the save without a
        // second draw.
        EXPECT_TRUE(u->scheduledAt);
    }
    std::filesystem::remove(env.statePath());
    u->scheduleCheck(kMidnight + hours(1) + minutes(1));
    EXPECT_TRUE(takeDue());
    EXPECT_EQ(env.random.calls(), 1u);
}

TEST_F(Schedule, ARandomSourceThatFailsMakesNothingDue) {
    env.random.failWhen = [](size_t n) { return n == 2; };
    u->scheduleCheck(kMidnight + hours(12));
    EXPECT_FALSE(takeDue());
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->lastError, "не удалось назначить проверку обновлений");
    // Unlike a failed save, a failed draw leaves no moment pending.
    EXPECT_FALSE(u->scheduledAt);
}

TEST_F(Schedule, AnUnconfiguredServiceNeverMakesACheckDue) {
    u = test::directUpdater(env, false);
    u->scheduleCheck(kMidnight + hours(23));
    EXPECT_FALSE(takeDue());
    EXPECT_EQ(env.random.calls(), 0u);
}

}  // namespace
}  // namespace velor
