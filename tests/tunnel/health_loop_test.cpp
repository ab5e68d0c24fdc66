// The health loop's cycles against scripted probes and a scripted service, on
// a clock moved by hand: what each finding does to the status fields, the
// journal, the incident files and the commands sent.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <deque>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/tunnel/health.h"
#include "tests/helper/journal_support.h"
#include "tests/support/file_sync.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Both app.netMark and the scripted egressMark start with this value, so the network counts as
// unchanged until a test alters one of them.
const std::string kHome = "en0 192.168.1.10 192.168.1.1";
// The scripted ask tells the main entry from the standby ones by this port.
constexpr int kEnginePort = 41000;

Channel loopChannel(const std::string& id, const std::string& type, const std::string& server) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = type;
    c.Server = server;
    return c;
}

// Tests set the script fields, run cycles and compare what was recorded in calls, asked,
// diagnostics, the journal and the state folder. The links read the script at the moment of each
// call, so a test can change the network or an answer between two cycles. The scripted connect and
// select also update app as a real one would be expected to, since the next cycle starts from
// those fields.
class HealthLoop : public testing::Test {
protected:
    HealthLoop() {
        // With q-a active at index 0, the candidates are q-b on another server and t-a on the same
        // server over another type. The failover tests expect them to be asked as 1, then 2.
        setChannels({loopChannel("q-a", "quic", "A"), loopChannel("q-b", "quic", "B"), loopChannel("t-a", "tls", "A")});
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "helper");
        app.engineSecret = "secret";
        app.autoFailover = true;
        app.running = true;
        app.active = 0;
        app.netMark = kHome;
    }

    void setChannels(std::vector<Channel> list) {
        Config c;
        c.EnginePort = kEnginePort;
        c.Channels = std::move(list);
        app.setConfiguration(c);
    }

    healthLinks links() {
        healthLinks l;
        l.syncFromDaemon = [this] { calls.push_back("sync"); };
        l.connectChannel = [this](int i) {
            calls.push_back("start " + std::to_string(i));
            // A scripted failure returns before app is touched, so the old channel stays active;
            // the call itself is already recorded.
            if (!connectResult) return connectResult;
            std::lock_guard lk(app.mu);
            app.running = true;
            app.active = i;
            app.fails = 0;
            app.verified = false;
            app.misses.clear();
            app.netMark = mark;
            app.netLost = false;
            return Status{};
        };
        // Resets the same counters as a full start but leaves running, netMark and netLost alone,
        // because the engine keeps running and only its channel changes.
        l.switchChannel = [this](int i) {
            calls.push_back("select " + std::to_string(i));
            if (!switchResult) return switchResult;
            std::lock_guard lk(app.mu);
            app.active = i;
            app.fails = 0;
            app.verified = false;
            app.misses.clear();
            return Status{};
        };
        l.dumpEngine = [this](const std::string& why) {
            calls.push_back("dump_engine " + why);
            return dumpResult;
        };
        l.diagnostic = [this](const char* kind, const Status& r, int from, int to) {
            // Gives lines such as "auto_switch ok 0 2": kind, result, channel left, channel taken.
            diagnostics.push_back(std::string(kind) + " " + (r ? "ok" : r.error().message) + " " +
                                  std::to_string(from) + " " + std::to_string(to));
        };
        // The prefix shows which texts went through this link and which were stored raw.
        l.human = [](const std::string& t) { return "понятно: " + t; };
        l.egressMark = [this] { return mark; };
        l.weOwnDefaultRoute = [this] { return ownRoute; };
        l.systemBroken = [this] { return dnsBroken; };
        l.probeAppPath = [this] { return appPath; };
        l.ask = [this](int port, const std::string& secret, const target& t) -> Result<nanoseconds> {
            EXPECT_EQ(secret, "secret");
            EXPECT_EQ(t.host, "203.0.113.1");
            if (port == kEnginePort) {
                // The answer is copied out before the pop destroys it. An empty queue means a good
                // probe of 42 ms, so a test lists only the answers that matter.
                Result<nanoseconds> r = main.empty() ? Result<nanoseconds>(milliseconds(42)) : main.front();
                if (!main.empty()) main.pop_front();
                return r;
            }
            // Each standby channel has its own check port, the base plus its index: base + 2 asks
            // channel 2. A channel without an entry in standby refuses.
            int candidate = port - kCheckPortBase;
            asked.push_back(candidate);
            auto it = standby.find(candidate);
            if (it == standby.end()) return fail("канал отказал: код 1");
            return it->second;
        };
        l.primaryResolvers = [] { return std::vector<std::string>{"192.168.1.1", "1.1.1.1"}; };
        l.networkSnapshot = [] { return std::string("default            192.168.1.1        UGScg   en0\n"); };
        return l;
    }

    // One cycle, then the time the loop would sleep.
    void cycle() {
        // A new loop for every cycle: whatever must last from one cycle to the next, such as
        // misses or the time of the last restart, has to live in app and not in the loop.
        healthLoop h(app, links());
        h.cycle();
        // Moves the clock by the pause the loop itself chose, so tests that count minutes must add
        // these seconds to their own advances.
        clock.advance(h.nextProbeIn());
    }
    // Asks a fresh loop without running a cycle, so the pause follows from app's state alone.
    nanoseconds pace() { return healthLoop(app, links()).nextProbeIn(); }

    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Drops everything up to the first space, so a line starts with its level. A line without
        // a space stays whole, since npos + 1 wraps to 0.
        for (const auto& l : test::journalLines(dir / "logs", "helper")) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }
    bool journalHas(const std::string& fragment) {
        auto e = events();
        return std::any_of(e.begin(), e.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
    std::vector<std::string> incidents() {
        std::vector<std::string> out;
        // The folder is listed in no particular order, so index 0 is meaningful only while there
        // is a single incident.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            std::string n = e.path().filename().string();
            if (n.rfind("сбой-", 0) == 0) out.push_back(n);
        }
        return out;
    }
    int count(const std::string& call) { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

    ManualClock clock;
    // Members are built in this order and destroyed in reverse, so the manual clock is in force
    // before app exists and until it is gone.
    ScopedClock use{clock};
    test::TempDir dir;
    UserApp app;

    std::deque<Result<nanoseconds>> main;  // answers of the main entry, then good ones
    // Keyed by channel index.
    std::map<int, Result<nanoseconds>> standby;
    std::vector<int> asked;
    std::string mark = kHome;
    bool dnsBroken = false, ownRoute = false;
    // A default Status is success, so each of these links works until a test gives it an error.
    Status appPath, connectResult, switchResult, dumpResult;
    std::vector<std::string> calls, diagnostics;
};

Result<nanoseconds> miss(const char* why = "канал отказал: код 1") { return fail(why); }

TEST_F(HealthLoop, GoodProbesVerifyOnceAndKeepTheCalmPace) {
    {
        std::lock_guard lk(app.mu);
        // Leftovers of an earlier failure, which a good probe has to clear.
        app.lastError = "старое";
        app.tried = {1};
    }
    cycle();
    cycle();
    std::lock_guard lk(app.mu);
    EXPECT_TRUE(app.verified);
    EXPECT_EQ(app.latencyMs, 42);
    EXPECT_EQ(app.lastError, "");
    EXPECT_TRUE(app.tried.empty());
    // Two good cycles but one record: the connection is recorded when verified becomes true, and
    // -1 means there was no channel before it.
    EXPECT_EQ(diagnostics, std::vector<std::string>{"connect ok -1 0"});
    EXPECT_TRUE(journalHas("info проверка канал=q-a задержка_мс=42 наш_маршрут=false"));
    EXPECT_EQ(count("sync"), 2);
    EXPECT_EQ(app.fails, 0);
}

TEST_F(HealthLoop, NotRunningProbesNothing) {
    app.running = false;
    main.push_back(miss());
    cycle();
    EXPECT_EQ(calls, std::vector<std::string>{"sync"});
    // The queued miss is still there, which proves that the main entry was not asked.
    EXPECT_EQ(main.size(), 1u);
    EXPECT_EQ(pace(), seconds(5));
}

TEST_F(HealthLoop, BrokenSystemDNSRecordsNoConnection) {
    dnsBroken = true;
    for (int i = 0; i < 3; ++i) cycle();
    {
        std::lock_guard lk(app.mu);
        EXPECT_FALSE(app.verified);
        EXPECT_EQ(app.lastError, "канал работает, но DNS системы 192.168.1.1, 1.1.1.1 не отвечает");
        // The channel itself answered, so its latency is kept and no miss is counted, although the
        // connection is not verified.
        EXPECT_EQ(app.latencyMs, 42);
        EXPECT_EQ(app.fails, 0);
    }
    EXPECT_TRUE(diagnostics.empty()) << "a connection was recorded that did not happen: " << diagnostics.front();
    EXPECT_EQ(pace(), seconds(5));
    EXPECT_TRUE(journalHas("warn dns_системы_не_отвечает канал=q-a задержка_мс=42"));
    auto files = incidents();
    // Three findings, one file: the cycles are seconds apart and incidents are held to one in ten
    // minutes.
    ASSERT_EQ(files.size(), 1u);
    std::string text = test::readFile(dir / files[0]);
    EXPECT_NE(text.find("причина: канал работает, но DNS системы 192.168.1.1, 1.1.1.1 не отвечает\n"), std::string::npos);

    // The system's DNS comes back: now the connection is real.
    dnsBroken = false;
    cycle();
    std::lock_guard lk(app.mu);
    EXPECT_TRUE(app.verified);
    EXPECT_EQ(app.lastError, "");
    EXPECT_EQ(diagnostics, std::vector<std::string>{"connect ok -1 0"});
}

TEST_F(HealthLoop, AppsNotPassingRestartAtTheSecondFindingAtMostEveryTwoMinutes) {
    ownRoute = true;
    appPath = fail("dial tcp 203.0.113.1:80: i/o timeout");
    cycle();
    EXPECT_EQ(count("start 0"), 0);
    {
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.lastError, "приложения не проходят через канал");
        EXPECT_FALSE(app.verified);
    }
    cycle();  // second finding: restart
    EXPECT_EQ(count("start 0"), 1);
    EXPECT_EQ(count("dump_engine приложения не проходили через канал, поднимаю его заново"), 1);
    EXPECT_TRUE(journalHas("warn переподключение канал=q-a причина=\"приложения не проходили через канал, поднимаю его заново\""));
    EXPECT_EQ(incidents().size(), 1u);
    // The restart is recorded as a switch from channel 0 to itself.
    EXPECT_EQ(diagnostics, std::vector<std::string>{"auto_switch ok 0 0"});
    cycle();
    cycle();  // within 120 s of the restart: no second one
    EXPECT_EQ(count("start 0"), 1);
    // Two more findings have been made without a restart. This advance takes the clock past 120
    // seconds since the last one, so the next finding may restart again.
    clock.advance(seconds(120));
    cycle();
    EXPECT_EQ(count("start 0"), 2);
    EXPECT_TRUE(journalHas("warn приложения_не_проходят канал=q-a задержка_мс=42 ошибка=\"dial tcp 203.0.113.1:80: i/o timeout\""));
}

TEST_F(HealthLoop, ProbeFailureWithoutNetworkWaits) {
    mark = "";
    {
        std::lock_guard lk(app.mu);
        // With one miss already counted, a second would reach the failover threshold. Losing the
        // network must clear the count instead of adding to it.
        app.fails = 1;
        app.verified = true;
        app.latencyMs = 30;
    }
    main.push_back(miss());
    cycle();
    EXPECT_EQ(pace(), seconds(5));
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.lastError, "нет сети");
    EXPECT_EQ(app.fails, 0);
    EXPECT_EQ(app.latencyMs, 0);
    EXPECT_TRUE(app.netLost);
    EXPECT_FALSE(app.verified);
    EXPECT_TRUE(incidents().empty());
    EXPECT_EQ(count("start 0"), 0);
    EXPECT_TRUE(journalHas("warn проверка_провалена канал=q-a ошибка=\"канал отказал: код 1\" решение=ждать_сеть"));
}

TEST_F(HealthLoop, ChangedNetworkReconnectsTheSameChannel) {
    struct Case {
        std::string mark;
        bool lostBefore;
    } cases[] = {{"en1 10.0.0.5 10.0.0.1", false}, {kHome, true}};
    // The first case changes the mark itself. In the second the mark is the same as before, but
    // the network had been lost in between, and that alone must cause a reconnect.
    for (const auto& c : cases) {
        calls.clear();
        mark = c.mark;
        {
            std::lock_guard lk(app.mu);
            app.netLost = c.lostBefore;
            app.netMark = kHome;
        }
        main.push_back(miss());
        cycle();
        EXPECT_EQ(calls, (std::vector<std::string>{"sync", "dump_engine сеть сменилась, поднимаю канал заново", "start 0"}))
            << c.mark;
        std::lock_guard lk(app.mu);
        EXPECT_FALSE(app.netLost);
        EXPECT_EQ(app.lastError, "");
        EXPECT_EQ(app.netMark, c.mark);
    }
    EXPECT_TRUE(journalHas("решение=переподключить сеть_была=\"en0 192.168.1.10 192.168.1.1\" сеть_сейчас=\"en1 10.0.0.5 10.0.0.1\""));
    EXPECT_EQ(incidents().size(), 1u) << "the second incident came within 10 minutes";
}

TEST_F(HealthLoop, FailedReconnectShowsThePhrase) {
    mark = "en1 10.0.0.5 10.0.0.1";
    connectResult = fail("канал не поднялся");
    // The failed dump is only written to the journal; the reconnect is still attempted, as its own
    // record in diagnostics shows.
    dumpResult = fail("dial unix /var/run/velor.sock: connection refused");
    main.push_back(miss());
    cycle();
    std::lock_guard lk(app.mu);
    // The status shows the text passed through human, while the diagnostic record keeps the raw
    // error.
    EXPECT_EQ(app.lastError, "понятно: канал не поднялся");
    EXPECT_EQ(diagnostics, std::vector<std::string>{"auto_switch канал не поднялся 0 0"});
    EXPECT_TRUE(journalHas("warn журнал_ядра_не_сохранён ошибка=\"dial unix /var/run/velor.sock: connection refused\""));
}

TEST_F(HealthLoop, TwoMissesFailOverInRankOrder) {
    main = {miss(), miss()};
    standby.insert_or_assign(1, fail("канал отказал: код 1"));
    standby.insert_or_assign(2, Result<nanoseconds>(milliseconds(77)));
    cycle();
    // After a single miss the next probe comes in 1 second instead of 5.
    EXPECT_EQ(pace(), seconds(1));
    {
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.fails, 1);
        EXPECT_EQ(app.lastError, "понятно: канал отказал: код 1");
        EXPECT_EQ(app.latencyMs, 0);
    }
    cycle();
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
    EXPECT_EQ(count("select 2"), 1);
    EXPECT_EQ(count("dump_engine канал не ответил на проверки подряд"), 1);
    EXPECT_EQ(diagnostics, std::vector<std::string>{"auto_switch ok 0 2"});
    EXPECT_TRUE(journalHas("warn промах канал=q-a подряд=2 за_3_минуты=2"));
    EXPECT_TRUE(journalHas("warn запасной_канал_не_отвечает канал=q-b ошибка=\"канал отказал: код 1\""));
    EXPECT_TRUE(journalHas("warn смена_канала с=q-a на=t-a причина=\"канал не ответил на проверки подряд\" запасной_мс=77 ошибка=\"\""));
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.active, 2);
    // Holds the channel that was left and the one that was taken. Channel 1 refused its check and
    // is not in the set.
    EXPECT_EQ(app.tried, (std::set<int>{0, 2}));
    EXPECT_EQ(app.fails, 0);
}

TEST_F(HealthLoop, RefusedSelectFallsBackToAFullStart) {
    main = {miss(), miss()};
    standby.insert_or_assign(1, Result<nanoseconds>(milliseconds(5)));
    switchResult = fail("ядро не переключило канал: код 404");
    cycle();
    cycle();
    EXPECT_EQ(count("select 1"), 1);
    EXPECT_EQ(count("start 1"), 1);
    // The refused select leaves no record of its own; the one line tells how the switch ended
    // after the full start.
    EXPECT_EQ(diagnostics, std::vector<std::string>{"auto_switch ok 0 1"});
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.active, 1);
}

TEST_F(HealthLoop, SingleChannelCountsMissesWithoutFailover) {
    setChannels({loopChannel("only", "quic", "A")});
    main = {miss(), miss(), miss()};
    cycle();
    cycle();
    cycle();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(count("select 0"), 0);
    std::lock_guard lk(app.mu);
    // No other channel exists, so the count runs past the threshold of two and nothing is asked or
    // selected.
    EXPECT_EQ(app.fails, 3);
    EXPECT_EQ(app.misses.size(), 3u);
}

TEST_F(HealthLoop, NoAnsweringCandidateLeavesNothingTried) {
    main = {miss(), miss()};
    cycle();
    cycle();
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
    EXPECT_TRUE(journalHas("warn смены_канала_не_было канал=q-a причина=\"запасные каналы не отвечают\""));
    EXPECT_EQ(count("select 1") + count("select 2"), 0);
    std::lock_guard lk(app.mu);
    // Both candidates refused, so the round ends with tried empty and q-a still active.
    EXPECT_TRUE(app.tried.empty());
    EXPECT_EQ(app.active, 0);
}

TEST_F(HealthLoop, FlickeringFailsOverThroughGoodProbes) {
    standby.insert_or_assign(1, Result<nanoseconds>(milliseconds(9)));
    // miss, good, miss, good, miss, good, miss: never two in a row, four in 3 minutes.
    main = {miss(), Result<nanoseconds>(milliseconds(10)), miss(), Result<nanoseconds>(milliseconds(10)), miss(),
            Result<nanoseconds>(milliseconds(10))};
    for (int i = 0; i < 6; ++i) cycle();
    // Six cycles have brought three misses, each followed by a good probe, so neither rule applies
    // yet. The seventh cycle adds the fourth miss within three minutes.
    EXPECT_TRUE(asked.empty());
    main = {miss()};
    cycle();
    EXPECT_EQ(count("select 1"), 1);
    EXPECT_EQ(count("dump_engine канал мигает: много промахов за 3 минуты"), 1);
}

TEST_F(HealthLoop, OldMissesDoNotFlicker) {
    standby.insert_or_assign(1, Result<nanoseconds>(milliseconds(9)));
    for (int i = 0; i < 3; ++i) {
        main = {miss(), Result<nanoseconds>(milliseconds(10))};
        cycle();
        cycle();
        // A round takes 1 second after the miss, 5 after the good probe and these 70, about 76 in
        // all. The fourth miss comes at about 228 seconds, when the first is older than 180, so
        // only three are counted.
        clock.advance(seconds(70));
    }
    main = {miss()};
    cycle();
    EXPECT_TRUE(asked.empty()) << "misses older than 3 minutes were counted";
}

TEST_F(HealthLoop, ManualFailoverOff) {
    app.autoFailover = false;
    // Two misses in a row would fail over if autoFailover were on.
    main = {miss(), miss()};
    cycle();
    cycle();
    EXPECT_TRUE(asked.empty());
}

TEST_F(HealthLoop, IncidentsAtMostEveryTenMinutes) {
    mark = kHome;
    main = {miss()};
    cycle();
    ASSERT_EQ(incidents().size(), 1u);
    std::string first = test::readFile(dir / incidents()[0]);
    EXPECT_NE(first.find("канал: q-a\nпричина: канал отказал: код 1\n\nсостояние сети:\ndefault "), std::string::npos) << first;
    EXPECT_TRUE(journalHas("warn снимок_сбоя файл=" + incidents()[0]));
    // With the 1 second pause after the first miss, the next one comes about 591 seconds after the
    // first file, still inside the 600. The further 15 carry the third miss past them.
    clock.advance(seconds(590));
    main = {miss()};
    cycle();
    EXPECT_EQ(incidents().size(), 1u);
    clock.advance(seconds(15));
    main = {miss()};
    cycle();
    EXPECT_EQ(incidents().size(), 2u);
}

TEST_F(HealthLoop, IncidentSnapshotsAreFlushedAndReadableByAll) {
    {
        // A snapshot whose flush fails is not left behind half written.
        test::FileSyncSpy spy(test::FileSyncSpy::Fail::files);
        main = {miss()};
        cycle();
        // Shows that a flush was really tried, so the missing file below comes from the failure
        // and not from a snapshot that was never begun.
        EXPECT_GE(spy.files(), 1);
        EXPECT_TRUE(incidents().empty());
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().rfind(".velor-state-", 0), std::string::npos) << e.path();
        EXPECT_TRUE(journalHas("warn снимок_сбоя"));
    }
    // Steps over the incident gap so that the earlier attempt cannot hold back this snapshot.
    clock.advance(kIncidentGap);
    test::FileSyncSpy spy;
    main = {miss()};
    cycle();
    ASSERT_EQ(incidents().size(), 1u);
    const std::string path = dir / incidents()[0];
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, none of which may be set.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    auto flushes = spy.flushes();
    ASSERT_FALSE(flushes.empty());
    // The folder is flushed last, because a new name in it survives a power cut only once the
    // folder itself is on disk.
    EXPECT_TRUE(flushes.back().folder);
    EXPECT_EQ(flushes.back().path, dir.path());
}

TEST_F(HealthLoop, RunEndsWhenStopped) {
    std::atomic<int> syncs{0};
    healthLinks l = links();
    // Replaces the recording link with an atomic counter, since run calls it from another thread
    // while the test reads it.
    l.syncFromDaemon = [&] { ++syncs; };
    std::stop_source stop;
    healthLoop h(app, l);
    std::thread t([&] { h.run(stop.get_token()); });
    auto until = [&](int n) {
        // Waits in real time, as the loop's thread needs some to run. The count is returned either
        // way, so a timeout shows up as a wrong number.
        test::within(std::chrono::seconds(5), [&] { return syncs.load() >= n; });
        return syncs.load();
    };
    EXPECT_EQ(until(1), 1);
    // The loop must be asleep before the clock moves; otherwise its 5 seconds would start after
    // the advance, and the probe expected at 4 + 1 would not come.
    clock.waitForSleepers(1);
    clock.advance(seconds(4));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(syncs.load(), 1) << "probed again before 5 seconds";
    clock.advance(seconds(1));
    EXPECT_EQ(until(2), 2);
    // The clock is not moved after this, so the join returns only if the stop request itself ends
    // the loop's wait.
    stop.request_stop();
    t.join();
}

}  // namespace
}  // namespace velor
