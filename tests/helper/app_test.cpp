/*
 * Checks the helper's shared record and its two role records. Static assertions pin which members
 * each role keeps; the tests then drive the remembered state, the channel list and the background
 * workers. The state tests share a fixture whose App points at a temporary directory, so a test
 * can write the state file by hand, call the App and compare the exact text left behind. The list
 * tests hold a returned list across replacements, and the worker tests synchronise through
 * promises and the worker counter, not through sleeps.
 */
#include "helper/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/clock.h"
#include "tests/support/tz.h"
#include "tests/support/paths.h"

using namespace velor;

namespace {

using TZ = velor::test::ScopedTZ;

// Each role's record holds what only that role keeps, and nothing of the
// other role's; the shared record holds neither.
template <class R>
concept keepsGuard = requires(R& r) { r.guard; };
template <class R>
concept keepsEngineProcess = requires(R& r) { r.cmd; };
template <class R>
concept keepsCommandLock = requires(R& r) { r.commandMu; };
template <class R>
concept keepsOwner = requires(R& r) { r.ownerUID; };
template <class R>
concept keepsAccount = requires(R& r) { r.account; };
template <class R>
concept keepsStartupIntent = requires(R& r) { r.startupIntentMu; };
template <class R>
concept keepsHealth = requires(R& r) { r.misses; };
template <class R>
concept keepsEngineSecret = requires(R& r) { r.engineSecret; };

// The concepts ask only whether a member of that name can be accessed, not what type it has.
// Moving guard into App, for example, stops the build here. After a rename the concept must
// follow, or its positive half fails.
static_assert(keepsGuard<ServiceApp> && !keepsGuard<UserApp> && !keepsGuard<App>);
static_assert(keepsEngineProcess<ServiceApp> && !keepsEngineProcess<UserApp> && !keepsEngineProcess<App>);
static_assert(keepsCommandLock<ServiceApp> && !keepsCommandLock<UserApp> && !keepsCommandLock<App>);
static_assert(keepsOwner<ServiceApp> && !keepsOwner<UserApp> && !keepsOwner<App>);
static_assert(keepsAccount<UserApp> && !keepsAccount<ServiceApp> && !keepsAccount<App>);
static_assert(keepsStartupIntent<UserApp> && !keepsStartupIntent<ServiceApp> && !keepsStartupIntent<App>);
static_assert(keepsHealth<UserApp> && !keepsHealth<ServiceApp> && !keepsHealth<App>);
// Both roles have an engine secret, each under its own rule, and the shared record none.
static_assert(keepsEngineSecret<ServiceApp> && keepsEngineSecret<UserApp> && !keepsEngineSecret<App>);

// Position in the argument list becomes the channel's index. Name is derived from the ID ("b"
// gives "name b"), so a test can tell that more than the ID was carried over.
std::vector<Channel> named(std::initializer_list<const char*> ids) {
    std::vector<Channel> out;
    for (const char* id : ids) {
        Channel c;
        c.ID = id;
        c.Name = std::string("name ") + id;
        out.push_back(c);
    }
    return out;
}

class StateFileTest : public ::testing::Test {
protected:
    // Three channels make 0 to 2 the valid indexes: "b" resolves to 1, and 3 is the first index
    // out of range. The test framework builds a new fixture for each test, so none inherits
    // another's list.
    StateFileTest() {
        app.stateDir = dir.path();
        app.setChannels(named({"a", "b", "c"}));
    }
    std::string stateText() { return test::readFile(app.statePath()); }
    bool stateExists() { return std::filesystem::exists(app.statePath()); }

    // Declared before app, so it is constructed first and destroyed last; the App never outlives
    // the directory object it took its path from.
    test::TempDir dir;
    App app;
};

}  // namespace

TEST_F(StateFileTest, RememberedChannelFindsTheIDOrFallsBackToZero) {
    // Zero is also the index of "a", so only the cases wanting 1 and 2 prove a lookup. The others
    // prove the fallback for an absent file, an ID not in the list and JSON cut short.
    struct Case {
        const char* file;  // nullptr: no state file
        int want;
    } cases[] = {
        {nullptr, 0},
        {R"({"channel":"x"})", 0},
        {R"({"channel":"b"})", 1},
        {R"({"channel":"c","autoconnect":true})", 2},
        {R"({"channel":)", 0},
    };
    for (const auto& tc : cases) {
        // Removing a file that does not exist is no error, so the first pass needs no special
        // case.
        std::filesystem::remove(app.statePath());
        if (tc.file) test::writeFile(app.statePath(), tc.file);
        EXPECT_EQ(app.rememberedChannel(), tc.want) << (tc.file ? tc.file : "no file");
    }
    test::writeFile(app.statePath(), R"({"channel":"b"})");
    // With an empty list the answer is still 0, which is then no valid index; a caller has to
    // check the list before using it.
    app.setChannels({});
    EXPECT_EQ(app.rememberedChannel(), 0);
}

TEST_F(StateFileTest, RememberChannelKeepsTheOtherMembersAndWritesPrivately) {
    test::writeFile(app.statePath(), R"({"channel":"a","autoconnect":true,"speeds":{"a":{"best_bps":5}}})");
    ::chmod(app.statePath().c_str(), 0644);
    // The mode was loosened to 0644 just before, so the 0600 found below must come from this write
    // and not from the file's earlier state.
    EXPECT_TRUE(app.rememberChannel(2));
    EXPECT_EQ(stateText(), R"({"channel":"c","autoconnect":true,"speeds":{"a":{"best_bps":5}}})");
    struct stat st {};
    ASSERT_EQ(::stat(app.statePath().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(app.rememberedChannel(), 2);
    // No temporary file may stay behind next to the state file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "state.json");
}

TEST_F(StateFileTest, RememberChannelOutsideTheCurrentListWritesNothing) {
    for (int index : {-1, 3, 1000}) {
        EXPECT_FALSE(app.rememberChannel(index)) << index;
        EXPECT_FALSE(stateExists()) << index;
    }
    // The caller chose index 2 of a list that has since been replaced by a shorter one.
    app.setChannels(named({"z"}));
    // The index is checked against the list in force now: 2 was valid for the fixture's three
    // channels, but only 0 is valid for this one.
    EXPECT_FALSE(app.rememberChannel(2));
    EXPECT_FALSE(stateExists());
    EXPECT_TRUE(app.rememberChannel(0));
    EXPECT_EQ(stateText(), R"({"channel":"z"})");
}

TEST_F(StateFileTest, RememberChannelIDNeedsNoIndex) {
    app.setAutoconnect(true);
    app.rememberChannelID("b");
    // Key order belongs to the encoder, not to the order of calls: autoconnect was set first, yet
    // channel is written first.
    EXPECT_EQ(stateText(), R"({"channel":"b","autoconnect":true})");
    app.setChannels(named({"x", "b"}));
    EXPECT_EQ(app.rememberedChannel(), 1);
}

TEST_F(StateFileTest, AutoconnectSwitch) {
    EXPECT_FALSE(app.autoconnectWanted());
    app.rememberChannel(1);
    app.setAutoconnect(true);
    EXPECT_TRUE(app.autoconnectWanted());
    EXPECT_EQ(stateText(), R"({"channel":"b","autoconnect":true})");
    app.setAutoconnect(false);
    EXPECT_FALSE(app.autoconnectWanted());
    // Off and without speeds, only the channel is written.
    EXPECT_EQ(stateText(), R"({"channel":"b"})");
}

TEST_F(StateFileTest, SpeedNeverLowersTheBestButStampsEveryCheck) {
    // POSIX zone strings count westward, so "MSK-3" lies three hours east of UTC and 08:00Z is
    // stamped 11:00+03:00.
    TZ tz("MSK-3");
    ManualClock clk;  // 2027-01-15T08:00:00Z
    ScopedClock use(clk);

    app.rememberSpeed("b", 20'000'000);
    State s = app.loadState();
    EXPECT_EQ(s.Speeds["b"].BestBps, 20'000'000);
    EXPECT_EQ(s.Speeds["b"].CheckedAt, "2027-01-15T11:00:00+03:00");

    // 90,400 ms is 1 min 30.4 s; the stamp carries whole seconds and moves from 11:00:00 to
    // 11:01:30.
    clk.advance(std::chrono::milliseconds(90'400));
    app.rememberSpeed("b", 10'000'000);
    s = app.loadState();
    EXPECT_EQ(s.Speeds["b"].BestBps, 20'000'000);
    EXPECT_EQ(s.Speeds["b"].CheckedAt, "2027-01-15T11:01:30+03:00");

    app.rememberSpeed("b", 30'000'000);
    EXPECT_EQ(app.loadState().Speeds["b"].BestBps, 30'000'000);
    // One entry per listed channel, in list order; "a" and "c" were never measured and give 0.
    EXPECT_EQ(app.bestSpeeds(), (std::vector<int64_t>{0, 30'000'000, 0}));
}

TEST_F(StateFileTest, BestSpeedsFollowTheCurrentList) {
    test::writeFile(app.statePath(),
                    R"({"channel":"a","speeds":{"c":{"best_bps":3},"a":{"best_bps":1},"gone":{"best_bps":9}}})");
    // "b" has no memo and gives 0, while "gone" is in the file but not in the list and is left
    // out. Its memo still counts once a later list names it.
    EXPECT_EQ(app.bestSpeeds(), (std::vector<int64_t>{1, 0, 3}));
    app.setChannels(named({"c", "gone"}));
    EXPECT_EQ(app.bestSpeeds(), (std::vector<int64_t>{3, 9}));
    app.setChannels({});
    EXPECT_TRUE(app.bestSpeeds().empty());
}

TEST_F(StateFileTest, CorruptFileReadsEmptyAndTheNextWriteReplacesIt) {
    // The channel member is complete before the cut, yet nothing is salvaged from a file that does
    // not parse.
    test::writeFile(app.statePath(), "{\"channel\":\"b\",\"autoconn");
    State s = app.loadState();
    EXPECT_EQ(s.Channel, "");
    EXPECT_FALSE(s.Autoconnect);
    EXPECT_TRUE(s.Speeds.empty());
    app.setAutoconnect(true);
    EXPECT_EQ(stateText(), R"({"channel":"","autoconnect":true})");
}

TEST_F(StateFileTest, UnwritableStateDirectoryIsNotReported) {
    app.stateDir = dir / "missing";
    // True says that the index was valid, not that anything reached the disk.
    EXPECT_TRUE(app.rememberChannel(0));
    app.setAutoconnect(true);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_EQ(app.loadState().Channel, "");
    EXPECT_EQ(app.rememberedChannel(), 0);
}

TEST_F(StateFileTest, ConcurrentSpeedChecksLoseNoUpdate) {
    constexpr int kThreads = 8, kRounds = 20;
    {
        // Destroying the jthreads joins them, so the state is read only after the last write.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t] {
                // All threads update one file under separate IDs with rising values. An
                // overlapping read and write would lose another thread's entry; thread 3 must end
                // at 20 * 1000 + 3 = 20003.
                for (int r = 1; r <= kRounds; ++r) app.rememberSpeed("ch" + std::to_string(t), r * 1000 + t);
            });
        }
    }
    State s = app.loadState();
    ASSERT_EQ(s.Speeds.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s.Speeds["ch" + std::to_string(t)].BestBps, kRounds * 1000 + t);
}

TEST(ChannelList, AReaderKeepsItsListWhenAWriterReplacesIt) {
    App app;
    EXPECT_TRUE(app.channels()->empty());
    Config c;
    c.EnginePort = 2080;
    c.Channels = named({"a", "b"});
    app.setConfiguration(c);

    // The handle keeps the two-entry list alive; replacing the channels installs a new list and
    // leaves this one unchanged.
    ChannelList held = app.channels();
    app.setChannels(named({"x"}));
    ASSERT_EQ(held->size(), 2u);
    EXPECT_EQ((*held)[1].ID, "b");
    EXPECT_EQ((*held)[1].Name, "name b");

    ChannelList now = app.channels();
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0].ID, "x");
    // Replacing the channels keeps the port settings.
    Config copy = app.configuration();
    EXPECT_EQ(copy.EnginePort, 2080);
    EXPECT_EQ(copy.Channels.size(), 1u);

    app.setConfiguration(Config{});
    EXPECT_EQ((*held)[0].ID, "a");
    EXPECT_EQ((*now)[0].ID, "x");
    EXPECT_TRUE(app.channels()->empty());
}

TEST(ChannelList, ReadersAndWritersTogether) {
    App app;
    app.setChannels(named({"a"}));
    std::atomic<bool> bad{false};
    {
        // Leaving the block requests a stop and joins, so the writer ends early if the reader
        // finishes first.
        std::jthread writer([&](std::stop_token stop) {
            for (int i = 0; !stop.stop_requested() && i < 2000; ++i)
                app.setChannels(i % 2 ? named({"a"}) : named({"a", "b", "c"}));
        });
        for (int i = 0; i < 2000; ++i) {
            ChannelList l = app.channels();
            // Every list seen is one of the two written, whole.
            if (!(l->size() == 1 || l->size() == 3) || (*l)[0].ID != "a") bad = true;
            if (l->size() == 3 && (*l)[2].ID != "c") bad = true;
        }
    }
    EXPECT_FALSE(bad);
}

TEST(BackgroundWorkers, CountedUntilTheyReturnAndCancelledWithTheContext) {
    UserApp app;
    app.setBackgroundContext(std::stop_source{});
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    app.startBackgroundWorker([&](std::stop_token stop) {
        started.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        // The predicate is never true and nothing notifies, so only a stop request ends this wait.
        cv.wait(lk, stop, [] { return false; });
        sawStop = stop.stop_requested();
    });
    // From here the worker is inside its body and cannot return before the cancel, which keeps the
    // count at 1.
    started.get_future().wait();
    EXPECT_EQ(app.backgroundWorkers.count(), 1);
    ASSERT_TRUE(app.cancelBackground);
    app.cancelBackground();
    app.backgroundWorkers.wait();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(app.backgroundWorkers.count(), 0);
}

TEST(BackgroundWorkers, WithoutAContextTheTokenIsNeverCancelled) {
    UserApp app;
    std::promise<bool> possible;
    auto got = possible.get_future();
    app.startBackgroundWorker([&](std::stop_token stop) { possible.set_value(stop.stop_possible()); });
    EXPECT_FALSE(got.get());
    // The worker refers to the local promise and may still be inside set_value when get returns,
    // so it must finish before the promise is destroyed.
    app.backgroundWorkers.wait();
    EXPECT_EQ(app.backgroundWorkers.count(), 0);
}
