// The engine's life in the service, run in this process against a small engine
// double: this test program itself, started as "<program> run -c <file>", reads
// what to do from the document and plays an engine that behaves or misbehaves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "helper/service/engine_owner.h"
#include "helper/tail.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/dns.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/guard.h"
#include "tests/support/fake_pf.h"
#include "tests/support/lab_channel.h"
#include "tests/support/paths.h"
#include "tests/support/port_squatter.h"
#include "tests/support/process.h"
#include "tests/support/reserved_port.h"

namespace velor {
namespace {

// ---------------------------------------------------------------- the double

using test::ownArguments;

// Runs only in the engine double, so a port that cannot be had ends the whole process with status
// 9. The socket is bound to loopback alone. bind and listen share one check, and the message goes
// to stderr before _exit, which runs no cleanup and flushes no stdio buffer.
int listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "double engine cannot listen on %d: %s\n", port, std::strerror(errno));
        _exit(9);
    }
    return fd;
}

// Answers the requests with the configured statuses in turn, the last one for
// every request after them, and appends each request to the record file.
void serveAPI(int fd, std::vector<int> statuses, std::string record) {
    // served counts turns of the loop and picks the status. With {204, 404} the first request gets
    // 204 and every later one 404, because the index stops at the last entry. The list needs at
    // least one entry.
    for (size_t served = 0;; ++served) {
        const int status = statuses[std::min(served, statuses.size() - 1)];
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        // npos means the end of the headers has not been seen yet. Once it is found, need becomes
        // the full request length: headers ending at offset 120 with a 14-byte body give 120 + 4 +
        // 14 = 138, and reading goes on until that many bytes are in.
        size_t need = std::string::npos;
        while (need == std::string::npos || req.size() < need) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, size_t(n));
            size_t head = req.find("\r\n\r\n");
            if (head != std::string::npos && need == std::string::npos) {
                size_t len = 0;
                std::string lower;
                // Only the header part is lowered, so the header name matches in any letter case
                // while req keeps the bytes as sent for the record. The 15 below is the length of
                // "content-length:"; stoul skips the blank after it. Without that header the body
                // counts as empty.
                for (char ch : req.substr(0, head)) lower += char(std::tolower(static_cast<unsigned char>(ch)));
                size_t at = lower.find("content-length:");
                if (at != std::string::npos) len = std::stoul(lower.substr(at + 15));
                need = head + 4 + len;
            }
        }
        // The temporary stream is closed, and so flushed, at the end of this statement. The record
        // is therefore on disk before the reply goes out, and a caller that has its answer can
        // read the file at once without polling.
        std::ofstream(record, std::ios::app) << req << "\n----\n";
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
    }
}

// Plays the engine until a signal or an _exit ends the process; it never returns to the test
// program. The "double" object of the document picks the behaviour, while the ports come from the
// same places a real document has them: the inbound tagged "in" and the controller address.
[[noreturn]] void runDouble(const std::string& config) {
    // Parsing is asked not to throw, so a missing or broken document yields a discarded value and
    // status 8. AdmissionRefusesAnEngineThatIsGone relies on this to get an engine that exits at
    // once.
    std::ifstream in(config);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) _exit(8);
    auto d = doc.value("double", nlohmann::json::object());
    std::string mode = d.value("mode", "good");
    std::string dir = d.value("dir", "/tmp");
    int port = 0, api = 0;
    for (const auto& ib : doc["inbounds"])
        if (ib.value("tag", "") == "in") port = ib.value("listen_port", 0);
    std::string controller = doc["experimental"]["clash_api"].value("external_controller", "");
    api = std::stoi(controller.substr(controller.rfind(':') + 1));

    std::printf("double engine %d starting\n", int(::getpid()));
    // _exit and a fatal signal both drop buffered output, and a fork would copy it into the child.
    // Flushing here makes the line reach the service in each mode;
    // EngineKilledFromOutsideIsRetired looks for it in the incident journal.
    std::fflush(stdout);
    if (mode == "exit") {
        std::fprintf(stderr, "fatal: giving up at once\n");
        _exit(3);
    }
    if (mode == "with-child") {
        // Something the engine started: it must end with the engine.
        pid_t child = ::fork();
        // The child stays in the engine's process group and was forked before the handler below is
        // installed, so SIGTERM still has its default effect on it. It sleeps for good, and thus
        // ends only by a signal.
        if (child == 0) {
            for (;;) ::pause();
        }
        // Only the parent gets here. The file name carries the engine's pid and the content is the
        // child's, which is how WhatTheEngineStartedEndsWithIt finds the process to watch.
        std::ofstream(dir + "/child-of-" + std::to_string(::getpid())) << child;
    }
    if (mode == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        // A term is noted before the exit, so tests can tell what came before it.
        static std::string marker;
        // The handler is a plain function pointer and cannot capture, so the path lives in a
        // static. It is filled before sigaction installs the handler, so a signal can never meet a
        // half-built path.
        marker = dir + "/term-" + std::to_string(::getpid());
        struct sigaction sa{};
        sa.sa_handler = [](int) {
            int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
            ::close(fd);
            // Status 0 shows up in the journal as "итог=0", which tells an engine that ended on
            // SIGTERM from one that had to be killed.
            _exit(0);
        };
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    // The API socket listens before the entry port opens, so whoever gets through to the entry
    // port can already reach the API. In "never-listen" mode the API is up and only the entry port
    // stays shut.
    int apiFd = listenOn(api);
    std::thread(serveAPI, apiFd, d.value("put_statuses", std::vector<int>{204}), dir + "/api-requests").detach();
    if (mode != "never-listen") {
        int fd = listenOn(port);
        std::thread([fd] {
            // Each connection is accepted and closed at once. That is enough for a check that only
            // wants to see the port answer; no traffic is carried.
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }).detach();
    }
    for (;;) ::pause();
}

struct DoubleEntry {
    DoubleEntry() {
        auto args = ownArguments();
        if (args.size() == 4 && args[1] == "run" && args[2] == "-c") runDouble(args[3]);
    }
} doubleEntry;

// ---------------------------------------------------------------- the fixture

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool running(pid_t pid) { return test::processRuns(pid); }

// Waits, within a bound, for pid to stop running.
bool ends(pid_t pid) {
    return test::within(std::chrono::seconds(5), [&] { return !running(pid); });
}

// Sleeps of up to a second (the port waits) move the manual clock by their
// length: with fast set at once, else after really sleeping as long, so that a
// starting engine has the time it needs. Longer ones (the wait for the engine's
// exit) wait on the manual clock until a test moves it or the process ends.
class TestClock final : public Clock {
public:
    // Both kinds of time are read from here, so deadlines in the code under test move only when a
    // short sleep or a test advances this clock.
    ManualClock manual;
    bool fast = false;
    // Runs on the thread that is about to sleep, before any time passes. Tests use it to look at
    // the service in the middle of a start, or to hold the start until something has happened. It
    // may take app.mu, so the sleeping code must not be holding it.
    std::function<void()> beforeShortSleep;
    SysTime now() override { return manual.now(); }
    MonoTime steadyNow() override { return manual.steadyNow(); }
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        // A sleep of exactly one second still counts as short. The result follows the stop token:
        // false once a stop was asked for, true otherwise.
        if (d <= std::chrono::seconds(1)) {
            if (beforeShortSleep) beforeShortSleep();
            if (!fast) real.sleepFor(d, stop);
            manual.advance(d);
            return !stop.stop_requested();
        }
        return manual.sleepFor(d, std::move(stop));
    }

private:
    RealClock real;
};

// A dynamic store in memory, recording each script with what was true of the
// engine when it ran.
struct FakeStore {
    // Guards the maps and lists below. The runner calls termed() while holding it, and the
    // fixture's termed takes app.mu, so the order is this mutex first and app.mu second. Calling
    // has() with app.mu held would turn that order round and could deadlock.
    std::mutex mu;
    std::map<std::string, std::string> keys;
    std::vector<std::string> scripts;
    // Kept in step with scripts: entry i says whether the engine had noted a SIGTERM when script i
    // ran.
    std::vector<bool> engineTermedBefore;  // per script
    std::function<bool()> termed = [] { return false; };

    ScutilRunner runner() {
        return [this](const std::string& script) -> ScutilResult {
            std::lock_guard lk(mu);
            scripts.push_back(script);
            engineTermedBefore.push_back(termed());
            std::string out;
            std::istringstream in(script);
            std::string line;
            while (std::getline(in, line)) {
                // Understands just enough of the script language. "set
                // State:/Network/Service/velor/DNS" stores the key after the first four
                // characters, with the whole script as its value, and "remove " drops a key in the
                // same way. Other lines pass without effect.
                if (line.rfind("set ", 0) == 0) keys[line.substr(4)] = script;
                if (line.rfind("remove ", 0) == 0) keys.erase(line.substr(7));
                // The pattern after "list" is ignored and all stored keys are printed, numbered
                // from 0 in map order, as in "  subKey [0] = State:/Network/Service/velor/DNS".
                if (line.rfind("list ", 0) == 0) {
                    int i = 0;
                    for (const auto& [k, v] : keys) out += "  subKey [" + std::to_string(i++) + "] = " + k + "\n";
                }
            }
            return {out, {}};
        };
    }
    bool has(const std::string& key) {
        std::lock_guard lk(mu);
        return keys.count(key) > 0;
    }
};

Channel lab(std::string id, std::string server) {
    return test::quicLabChannel(std::move(id), std::move(server), "p", "o");
}

// Gives each test a service whose engine binary is this very program, with the packet filter, the
// dynamic store and the clock replaced by doubles. Members are destroyed in reverse order, so
// store goes before app; TearDown has to undo what still points from one to the other.
class EngineLife : public ::testing::Test {
protected:
    test::TempDir dir;
    ServiceApp app;
    test::FakePF pf;
    FakeStore store;
    TestClock clock;
    std::unique_ptr<ScopedClock> scoped;
    // Held for the whole test: the doubles of one test listen on them in turn.
    test::ReservedPort engineReservation, apiReservation;
    // Members are initialised in the order of declaration, so the reservations have to stay above
    // this line.
    int enginePort = engineReservation.port(), apiPort = apiReservation.port();

    void SetUp() override {
        scoped = std::make_unique<ScopedClock>(clock);
        app.stateDir = dir.path();
        // The link resolves to the running test binary. An engine started from this path comes
        // back in through DoubleEntry instead of running the tests.
        app.enginePath = std::filesystem::read_symlink("/proc/self/exe").string();
        Config cfg;
        cfg.EnginePort = enginePort;
        cfg.TrafficPort = apiPort;
        // Three channels, so the valid indexes are 0 to 2. Tests use 3, 5 and -1 as unknown ones.
        cfg.Channels = {lab("lab-a", "198.51.100.7"), lab("lab-b", "198.51.100.8"), lab("lab-c", "198.51.100.9")};
        app.cfg = std::make_shared<const Config>(cfg);
        app.log = Journal::open(dir / "logs", "daemon");
        app.engineLog = std::make_shared<EngineTail>(Journal::open(dir / "logs", "incident"));
        app.guard = std::make_shared<Guard>(app, dir / "protection.json", pf.runner());
        app.dns = std::make_shared<DNSRedirector>(app, store.runner(), "/bin/cat");
        // True once the current engine has written its marker from the SIGTERM handler. It is
        // false when there is no current engine, and stays false in "ignore-term" mode, which
        // writes no marker.
        store.termed = [this] {
            std::lock_guard lk(app.mu);
            return app.cmd && std::filesystem::exists(dir / ("term-" + std::to_string(app.cmd->pid())));
        };
    }
    void TearDown() override {
        // Runs even after a failed assertion, so no double is left behind. The engine is stopped
        // while the test clock is still in place, and dns is dropped here because its runner
        // points into store, which is destroyed before app.
        stopEngine(app);
        app.dns.reset();
        scoped.reset();
    }

    // Builds the document that runDouble reads. The "double" part holds the mode, the directory
    // for its marker and record files and the API statuses; the rest has the shape of an engine
    // document with this test's two ports. The secret is the same 48 characters that start()
    // passes.
    std::string document(const std::string& mode, std::vector<int> putStatuses = {204}) {
        nlohmann::json d{
            {"double", {{"mode", mode}, {"dir", dir.path()}, {"put_statuses", putStatuses}}},
            {"inbounds", {{{"tag", "in"}, {"type", "mixed"}, {"listen_port", enginePort}}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}, {"secret", std::string(48, 'c')}}}}},
        };
        return d.dump();
    }
    // A start of the channel at index with that document and its secret.
    EngineStart start(int index, const std::string& document) {
        return EngineStart{index, std::string(48, 'c'), document};
    }
    // Hands out a shared pointer taken under the lock, so a test can still ask an engine for its
    // pid or its end after the service has let go of it.
    std::shared_ptr<EngineProcess> current() {
        std::lock_guard lk(app.mu);
        return app.cmd;
    }
    std::vector<std::string> lines(const std::string& prefix) {
        std::vector<std::string> out;
        readJournalLines(dir / "logs", prefix, [&](std::string_view l) { out.emplace_back(l); });
        return out;
    }
    // The index of the first line of the daemon journal holding every part; -1 when none.
    int find(const std::vector<std::string>& parts, const std::string& prefix = "daemon") {
        // Parts are matched as plain substrings, in any order within one line. Because lines come
        // back in journal order, tests compare two returned indexes to check which event came
        // first.
        auto all = lines(prefix);
        for (size_t i = 0; i < all.size(); ++i) {
            bool every = true;
            for (const auto& p : parts) every = every && all[i].find(p) != std::string::npos;
            if (every) return int(i);
        }
        return -1;
    }
};

TEST_F(EngineLife, StartRedirectsDNSAndStopRestoresItBeforeTheSignal) {
    ASSERT_TRUE(startEngine(app, start(1, document("good"))));
    auto proc = current();
    ASSERT_TRUE(proc);
    std::string work;
    {
        // The lock is held for these reads only. Further down store.has() takes the store's mutex,
        // which must not be taken while app.mu is held.
        std::lock_guard lk(app.mu);
        EXPECT_TRUE(app.running);
        EXPECT_EQ(app.active, 1);
        work = app.workDir;
    }
    EXPECT_EQ(app.engineSecret, std::string(48, 'c'));
    EXPECT_TRUE(store.has("State:/Network/Service/velor/DNS"));
    struct stat st{};
    ASSERT_EQ(::stat((work + "/session.json").c_str(), &st), 0);
    // st_mode also carries the file type, so only the permission bits are compared. The document
    // contains the API secret, hence access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::path(work).filename().string().rfind("velor", 0), 0u);
    EXPECT_EQ(test::readFile(work + "/session.json"), document("good"));
    EXPECT_GE(find({"info ядро_запуск", "канал=lab-b"}), 0);
    EXPECT_GE(find({"info ядро_готово", "канал=lab-b", "pid=" + std::to_string(proc->pid())}), 0);

    stopEngine(app);
    EXPECT_TRUE(proc->finished());
    EXPECT_FALSE(store.has("State:/Network/Service/velor/DNS"));
    // Keeps the loop below from passing over an empty list. That a removal did take place is shown
    // by the key being gone.
    ASSERT_FALSE(store.scripts.empty());
    // The removal ran while the engine had not yet been told to end.
    for (size_t i = 0; i < store.scripts.size(); ++i) {
        if (store.scripts[i].find("remove State:/Network/Service/velor/DNS") != std::string::npos) {
            EXPECT_FALSE(store.engineTermedBefore[i]);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(dir / ("term-" + std::to_string(proc->pid()))));
    EXPECT_FALSE(std::filesystem::exists(work));
    {
        std::lock_guard lk(app.mu);
        EXPECT_FALSE(app.running);
        EXPECT_FALSE(app.cmd);
    }
    // The three lines must appear in this order: stop asked for, engine ended, network state after
    // the stop. As stop is at least 0, the two strict comparisons also fail when a later line is
    // missing, since find then gives -1.
    int stop = find({"info ядро_остановка", "pid=" + std::to_string(proc->pid())});
    int ended = find({"info ядро_завершилось", "канал=lab-b", "итог=0", "по_команде=true"});
    int after = find({"info сеть_после_остановки"});
    EXPECT_GE(stop, 0);
    EXPECT_GT(ended, stop);
    EXPECT_GT(after, ended);
    EXPECT_GE(find({"info dns_системы_возвращён"}), 0);
}

TEST_F(EngineLife, StartWhileRunningStopsTheOldEngineFirst) {
    {
        auto r = startEngine(app, start(0, document("good")));
        ASSERT_TRUE(r) << r.error().message;
    }
    auto first = current();
    std::string firstWork;
    {
        std::lock_guard lk(app.mu);
        firstWork = app.workDir;
    }
    ASSERT_TRUE(startEngine(app, start(2, document("good"))));
    EXPECT_TRUE(first->finished());
    EXPECT_FALSE(std::filesystem::exists(firstWork));
    // first still owns the old process object, so its address cannot have been reused and
    // differing pointers mean a different engine.
    EXPECT_NE(current(), first);
    EXPECT_GE(find({"info ядро_завершилось", "канал=lab-a", "по_команде=true"}), 0);
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.active, 2);
}

TEST_F(EngineLife, EngineIgnoringTermIsKilledAfterTheWait) {
    ASSERT_TRUE(startEngine(app, start(0, document("ignore-term"))));
    auto proc = current();
    // stopEngine blocks on the manual clock while it waits for the exit, so it needs a thread of
    // its own while this one moves the time.
    std::jthread stopping([&] { stopEngine(app); });
    clock.manual.waitForSleepers(1);
    // Checks both sides of the ten second limit. After 9999 ms the engine must still live and the
    // stop must be waiting again; one more millisecond brings the kill. Waiting for the sleeper
    // first makes sure the clock does not move before the wait has begun.
    clock.manual.advance(std::chrono::milliseconds(9999));
    clock.manual.waitForSleepers(1);
    EXPECT_TRUE(alive(proc->pid()));
    EXPECT_LT(find({"ядро_не_остановилось_убиваю"}), 0);
    clock.manual.advance(std::chrono::milliseconds(1));
    stopping.join();
    EXPECT_TRUE(proc->finished());
    EXPECT_GE(find({"warn ядро_не_остановилось_убиваю", "pid=" + std::to_string(proc->pid())}), 0);
    // The engine died from SIGKILL, yet "по_команде" is true, because the service had asked for
    // the end.
    EXPECT_GE(find({"info ядро_завершилось", "итог=\"signal: killed\"", "по_команде=true"}), 0);
}

TEST_F(EngineLife, EngineThatNeverListensFailsTheStart) {
    clock.fast = true;
    pid_t pid = 0;
    std::string work;
    // A failed start clears app.cmd and app.workDir, so the pid and the directory are caught while
    // the port wait is still running.
    clock.beforeShortSleep = [this, &pid, &work] {
        std::lock_guard lk(app.mu);
        if (app.cmd) pid = app.cmd->pid();
        if (!app.workDir.empty()) work = app.workDir;
    };
    auto r = startEngine(app, start(0, document("never-listen")));
    EXPECT_EQ(r.error().message, "канал не поднялся");
    EXPECT_FALSE(current());
    int line = find({"error ядро_не_поднялось", "канал=lab-a"});
    ASSERT_GE(line, 0);
    auto all = lines("daemon");
    auto at = all[size_t(line)].find("за_мс=");
    ASSERT_NE(at, std::string::npos);
    // stol stops at the first character after the digits. The value is in manual clock time: fast
    // mode runs through the eight seconds without really waiting.
    EXPECT_GE(std::stol(all[size_t(line)].substr(at + std::string("за_мс=").size())), 8000);
    EXPECT_GE(find({"info ядро_завершилось", "по_команде=true"}), 0);
    // A process that has exited but was not reaped would still count as alive here. So would a pid
    // left at 0, since kill(0, 0) addresses the caller's own group; the check therefore also fails
    // if the hook never saw an engine.
    EXPECT_FALSE(alive(pid));
    ASSERT_FALSE(work.empty());
    EXPECT_FALSE(std::filesystem::exists(work));
}

TEST_F(EngineLife, EngineExitingAtOnceIsReportedWithItsOutput) {
    // The port wait goes on only once the engine is gone, as it would in eight seconds.
    clock.fast = true;
    // Holds the port wait until the exit has been dealt with, so the result does not hang on which
    // thread is faster. After that current() gives null and later sleeps pass straight through.
    clock.beforeShortSleep = [this] {
        if (auto p = current()) p->waitFinished();
    };
    auto r = startEngine(app, start(0, document("exit")));
    EXPECT_EQ(r.error().message, "канал не поднялся");
    EXPECT_GE(find({"error ядро_завершилось", "итог=\"exit status 3\"", "по_команде=false"}), 0);
    EXPECT_GE(find({"ядро завершилось не по команде"}, "incident"), 0);
    EXPECT_GE(find({"fatal: giving up at once"}, "incident"), 0);
    EXPECT_FALSE(store.has("State:/Network/Service/velor/DNS"));
}

// Every loopback port the document names is checked, not only the entry and
// the API: another program on a check entry fails the start at once, before
// the engine is told it is up.
TEST_F(EngineLife, AnotherProgramOnACheckEntryFailsTheStartAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener belongs to another user";
    test::PortSquatter squatter(502);
    ASSERT_NE(squatter.port(), 0);
    auto doc = nlohmann::json::parse(document("good"));
    // The double looks only for the inbound tagged "in", so it ignores this entry. Just the
    // service's own check can notice that the port is taken.
    doc["inbounds"].push_back({{"tag", "check-ch0"}, {"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", squatter.port()}});
    auto r = startEngine(app, start(0, doc.dump()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, portTakenText(squatter.port()));
    int failed = find({"error ядро_не_поднялось", "канал=lab-a"});
    ASSERT_GE(failed, 0);
    auto line = lines("daemon")[size_t(failed)];
    auto at = line.find("за_мс=");
    ASSERT_NE(at, std::string::npos);
    // Less than the eight seconds of the full port wait, so the start was given up early and did
    // not run into the time limit.
    EXPECT_LT(std::stol(line.substr(at + std::string("за_мс=").size())), 8000) << line;
    EXPECT_FALSE(current());
    EXPECT_GE(find({"info ядро_остановка"}), failed);
    EXPECT_GE(find({"info ядро_завершилось", "по_команде=true"}), 0) << "the engine is stopped";
    EXPECT_FALSE(store.has("State:/Network/Service/velor/DNS"));
    EXPECT_EQ(squatter.finish().accepted, 0u) << "not even dialled";
}

TEST_F(EngineLife, EngineKilledFromOutsideIsRetired) {
    ASSERT_TRUE(startEngine(app, start(0, document("good"))));
    auto proc = current();
    ASSERT_TRUE(store.has("State:/Network/Service/velor/DNS"));
    ::kill(proc->pid(), SIGKILL);
    // Nothing below polls, so these checks count on waitFinished returning only after the engine
    // has been retired and DNS restored.
    proc->waitFinished();
    {
        std::lock_guard lk(app.mu);
        EXPECT_FALSE(app.running);
        EXPECT_FALSE(app.cmd);
    }
    EXPECT_FALSE(store.has("State:/Network/Service/velor/DNS"));
    EXPECT_GE(find({"error ядро_завершилось", "канал=lab-a", "итог=\"signal: killed\"", "по_команде=false"}), 0);
    EXPECT_GE(find({"ядро завершилось не по команде"}, "incident"), 0);
    EXPECT_GE(find({"double engine"}, "incident"), 0);
}

TEST_F(EngineLife, RefusalsBeforeAnythingStarts) {
    EXPECT_EQ(startEngine(app, start(3, document("good"))).error().message, "канал не найден");
    EXPECT_EQ(startEngine(app, start(-1, document("good"))).error().message, "канал не найден");
    EXPECT_EQ(startEngine(app, start(0, "{not json")).error().message, "конфиг канала повреждён");
    // Changed for the last refusal only. The earlier ones fail on the index or the document,
    // before the binary matters.
    app.enginePath = dir / "missing-engine";
    auto r = startEngine(app, start(0, document("good")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no such file or directory"), std::string::npos) << r.error().message;
    EXPECT_GE(find({"error ядро_не_стартовало", "канал=lab-a"}), 0);
    EXPECT_FALSE(current());
}

// An engine is admitted only while it is the current one and has not exited:
// whatever answered on its port, the watcher may not have retired it yet.
TEST_F(EngineLife, AdmissionRefusesAnEngineThatIsGone) {
    // In the first round app.cmd stays null, so the engine is not the current one. In the second
    // it is the current one but has already exited. Each condition alone must be enough to refuse.
    for (bool exitedButCurrent : {false, true}) {
        SCOPED_TRACE(exitedButCurrent ? "exited, not yet retired" : "no longer current");
        auto proc = spawnEngine(app, app.enginePath, dir / "none.json");  // exits at once without a document
        ASSERT_TRUE(proc);
        if (exitedButCurrent) {
            {
                std::lock_guard lk(app.mu);
                app.cmd = *proc;
            }
            // The result is not used, because the assertion on the next line decides.
            test::within(std::chrono::seconds(2), [&] { return (*proc)->exited(); });
            ASSERT_TRUE((*proc)->exited());
        }
        bool allowed = false;
        auto r = admitEngine(app, *proc, 0, [&] {
            allowed = true;
            return Status{};
        });
        EXPECT_EQ(r.error().message, "сетевой модуль завершился до готовности");
        EXPECT_FALSE(allowed);
        EXPECT_FALSE(store.has("State:/Network/Service/velor/DNS"));
        {
            std::lock_guard lk(app.mu);
            EXPECT_FALSE(app.running);
            // Cleared so that neither the next round nor TearDown takes this process for a running
            // engine. It was spawned without startEngine, so the test kills and reaps it itself.
            app.cmd = nullptr;
        }
        (*proc)->signal(SIGKILL);
        ::waitpid((*proc)->pid(), nullptr, 0);
    }
}

// The engine leads a process group of its own; nothing of it outlives it,
// whether it was stopped or died on its own.
TEST_F(EngineLife, WhatTheEngineStartedEndsWithIt) {
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "killed from outside");
        ASSERT_TRUE(startEngine(app, start(0, document("with-child"))));
        auto proc = current();
        ASSERT_TRUE(proc);
        EXPECT_EQ(::getpgid(proc->pid()), proc->pid());
        std::string file = dir / ("child-of-" + std::to_string(proc->pid()));
        // Waits for content and not just for the file, as stoi throws on an empty string.
        test::within(std::chrono::seconds(2), [&] { return !test::readFile(file).empty(); });
        pid_t child = std::stoi(test::readFile(file));
        ASSERT_TRUE(running(child));
        if (stopped) {
            stopEngine(app);
        } else {
            ::kill(proc->pid(), SIGKILL);
            proc->waitFinished();
        }
        // The child belongs to the engine and not to this program, so it cannot be waited for with
        // waitpid; ends() polls instead.
        EXPECT_TRUE(ends(child));
    }
}

TEST_F(EngineLife, SelectSwitchesThroughTheLocalAPI) {
    EXPECT_EQ(selectChannel(app, 1).error().message, "ядро не запущено");
    ASSERT_TRUE(startEngine(app, start(0, document("good"))));
    EXPECT_EQ(selectChannel(app, 5).error().message, "канал не найден");
    ASSERT_TRUE(selectChannel(app, 2));
    {
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.active, 2);
    }
    EXPECT_GE(find({"info канал_переключён_в_ядре", "с=lab-a", "на=lab-c"}), 0);
    std::string req = test::readFile(dir / "api-requests");
    EXPECT_NE(req.find("PUT /proxies/net HTTP/1.1"), std::string::npos) << req;
    EXPECT_NE(req.find("Authorization: Bearer " + std::string(48, 'c')), std::string::npos) << req;
    // The record also holds the choice made by the start, which was for index 0, so the name "ch2"
    // must come from the switch.
    EXPECT_NE(req.find("{\"name\":\"ch2\"}"), std::string::npos) << req;
}

TEST_F(EngineLife, StartChoosesTheActiveChannelOutright) {
    ASSERT_TRUE(startEngine(app, start(2, document("good"))));
    std::string req = test::readFile(dir / "api-requests");
    // Position 0 means this is the very first request the engine received, not merely one among
    // others.
    EXPECT_EQ(req.find("PUT /proxies/net HTTP/1.1"), 0u) << req;
    EXPECT_NE(req.find("Authorization: Bearer " + std::string(48, 'c')), std::string::npos) << req;
    EXPECT_NE(req.find("{\"name\":\"ch2\"}"), std::string::npos) << req;
    EXPECT_GE(find({"info ядро_готово", "канал=lab-c"}), 0);
    std::lock_guard lk(app.mu);
    EXPECT_TRUE(app.running);
    EXPECT_EQ(app.active, 2);
}

TEST_F(EngineLife, StartFailsWhenTheChannelCannotBeChosen) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        bool apiGone;
        const char* want;
    } cases[] = {
        {"the engine refuses the choice", {404}, false, "ядро не переключило канал: код 404"},
        {"the engine answers nothing there", {204}, true, "connection refused"},
    };
    test::ReservedPort nowhere;
    // The case with the API gone has to stay last: it replaces app.cfg and nothing puts the old
    // one back within the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.apiGone) {
            // The service asks on a port where nothing listens.
            auto cfg = *app.cfg;
            // Only the service's view changes. The double still listens on apiPort, which
            // document() writes, so the engine comes up normally and just the request for the
            // channel is refused.
            cfg.TrafficPort = nowhere.port();
            app.cfg = std::make_shared<const Config>(cfg);
        }
        auto r = startEngine(app, start(1, document("good", c.statuses)));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
        std::string work;
        {
            std::lock_guard lk(app.mu);
            EXPECT_FALSE(app.running);
            EXPECT_FALSE(app.cmd);
            work = app.workDir;
        }
        EXPECT_TRUE(work.empty());
        EXPECT_FALSE(store.has("State:/Network/Service/velor/DNS")) << "DNS given back";
        // The journal grows over both rounds, so -1 here means that no start so far was ever
        // reported as ready.
        EXPECT_EQ(find({"info ядро_готово"}), -1);
        EXPECT_GE(find({"info ядро_остановка"}), 0);
    }
}

TEST_F(EngineLife, SelectRefusedByTheEngine) {
    // The start uses up the 204 and the switch gets the 404. The active channel must then stay at
    // 0.
    ASSERT_TRUE(startEngine(app, start(0, document("good", {204, 404}))));
    EXPECT_EQ(selectChannel(app, 1).error().message, "ядро не переключило канал: код 404");
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.active, 0);
}

TEST_F(EngineLife, SelectWithTheAPIGone) {
    test::ReservedPort nowhere;
    ASSERT_TRUE(startEngine(app, start(0, document("good"))));
    {
        // Another port: nothing listens there.
        auto cfg = *app.cfg;
        // Replaced after the start, so the start can still choose its channel and only the switch
        // meets a closed port.
        cfg.TrafficPort = nowhere.port();
        app.cfg = std::make_shared<const Config>(cfg);
    }
    auto r = selectChannel(app, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("connection refused"), std::string::npos) << r.error().message;
}

TEST_F(EngineLife, StoredRouteFailureKeepsTheAdmittedEngineAndIsJournalled) {
    // centerLink() gives access to state shared by the whole program. The copy is put back before
    // the checks, because the hook set here refers to the local saves and must not outlive this
    // test.
    CenterLink keep = centerLink();
    int saves = 0;
    centerLink().saveSelectedCenterRoute = [&saves](ServiceApp&) -> Status {
        ++saves;
        return fail("нет сохранённого входа");
    };
    auto r = startEngine(app, start(0, document("good")));
    // Without a running engine the switch is skipped and counts as fine, so a failed start is
    // reported by its own check.
    auto sel = r ? selectChannel(app, 1) : Status{};
    centerLink() = keep;
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(sel) << sel.error().message;
    EXPECT_EQ(saves, 2) << "both the start and the switch store the route";
    {
        std::lock_guard lk(app.mu);
        EXPECT_TRUE(app.running);
        EXPECT_EQ(app.active, 1);
    }
    auto routeLines = lines("daemon");
    int failures = 0;
    for (const auto& l : routeLines)
        if (l.find("error маршрут_не_сохранён ошибка=\"нет сохранённого входа\"") != std::string::npos) ++failures;
    // One line for the start and one for the switch: each failed save is journalled, though
    // neither operation fails because of it.
    EXPECT_EQ(failures, 2);
    EXPECT_GE(find({"канал_переключён_в_ядре", "с=lab-a", "на=lab-b"}), 0) << "the switch is journalled as done";
}

}  // namespace
}  // namespace velor
