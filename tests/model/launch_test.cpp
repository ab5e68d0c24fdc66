// Launch and shutdown: the user helper child and the parallel-VPN scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/platform/child_process.h"
#include "sim/state.h"
#include "tests/model/model_fixture.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Args = std::vector<std::string>;

// Fixture for tests that let app::Core start a real child process and then read back what that
// child recorded: its arguments through starts() and its signals through receivedSignals(). A test
// sets up ports first, then builds the Core and calls launch(). Since the child runs on its own
// schedule, its records are awaited with pumpUntil and not read straight away.
class Launch : public ModelTest {
protected:
    // A bundle with the recording fake helper.
    TestBundle& helperBundle(TestBundleOptions o = {}) {
        // A second call destroys the earlier bundle, so a reference returned before it dangles.
        // The loop in the first test therefore takes a new reference every round.
        withHelper = std::make_unique<TestBundle>(o);
        auto loaded = app::loadBundle(withHelper->folder());
        EXPECT_TRUE(loaded);
        // A failed load leaves ports.bundle as it was and is reported by the EXPECT above. An
        // ASSERT cannot be used here because it returns without a value.
        if (loaded) ports.bundle = *loaded;
        return *withHelper;
    }
    // Owns the bundle past the end of helperBundle(), so it outlives a Core declared locally in a
    // test body.
    std::unique_ptr<TestBundle> withHelper;
};

// The application's option has two dashes and the helper's has one. An option without a value is
// dropped, and of two the first wins: "3" then "4" passes on "3".
TEST_F(Launch, StartsTheUserHelperWithItsArguments) {
    struct Case {
        Args appArguments;
        Args extra;
    } cases[] = {
        {{"/Applications/Velor", "--restore-channel", "3"}, {"-restore-channel", "3"}},
        {{"/Applications/Velor", "--restore-channel"}, {}},
        {{"/Applications/Velor", "--restore-channel", "3", "--restore-channel", "4"}, {"-restore-channel", "3"}},
        {{"/Applications/Velor"}, {}},
    };
    for (const auto& c : cases) {
        TestBundle& b = helperBundle();
        ports.arguments = c.appArguments;
        app::Core model(ports);
        model.launch();
        model.launch();  // once only: no second helper, no second pair of timers
        ASSERT_TRUE(model.helperProcess() && model.helperProcess()->started());
        ASSERT_TRUE(pumpUntil([&] { return b.starts().size() == 1; }));
        // One start has been seen; this pause gives a wrongly started second helper time to record
        // itself before the count is checked again.
        pumpFor(milliseconds(200));
        EXPECT_EQ(b.starts().size(), 1u);
        // The order matters, as whole lists are compared: the two fixed pairs come first and the
        // channel pair is appended.
        Args want = {"-defaults", b.resource("channels.json"), "-engine", b.resource("netcore")};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(b.starts()[0], want);
        model.shutdown();
        // An exact comparison, so a second TERM or any other recorded signal fails the test.
        EXPECT_TRUE(pumpUntil([&] { return b.receivedSignals() == Args{"TERM"}; }));
        EXPECT_TRUE(waitExit(model.helperProcess()->pid(), seconds(5)));
    }
}

TEST_F(Launch, TheChildKeepsOnlyStandardDescriptors) {
    TestBundle& b = helperBundle();
    // Without close-on-exec the descriptor would pass through fork and exec into the helper unless
    // the launcher closes it.
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Numbers 0 to 2 are allowed in the child, so a descriptor that landed there would prove
    // nothing.
    ASSERT_GE(leaked, 3);
    app::Core model(ports);
    model.launch();
    // Once the helper has recorded its start, exec is over and /proc shows the helper's own
    // descriptors, not those of the child before exec.
    ASSERT_TRUE(pumpUntil([&] { return b.starts().size() == 1; }));
    std::string fdDir = "/proc/" + std::to_string(model.helperProcess()->pid()) + "/fd";
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator(fdDir)) fds.push_back(std::stoi(e.path().filename()));
    ::close(leaked);
    // The one further descriptor allowed is the helper's own record file. The links are read
    // before shutdown because read_symlink throws once the process is gone.
    for (int fd : fds) EXPECT_TRUE(fd <= 2 || std::filesystem::read_symlink(fdDir + "/" + std::to_string(fd)).string().find("fake-helper.jsonl") != std::string::npos) << fd;
    model.shutdown();
    EXPECT_TRUE(waitExit(model.helperProcess()->pid(), seconds(5)));
}

// A bundle without the helper file still yields a process object, but one that never started. The
// checking state ends after the shortened delay, with an empty status and no alert.
TEST_F(Launch, WithoutAHelperFileNothingIsShown) {
    // The fixture's bundle has none.
    ports.delays.helperCheck = milliseconds(300);
    core().launch();
    ASSERT_TRUE(core().helperProcess());
    EXPECT_FALSE(core().helperProcess()->started());
    EXPECT_TRUE(core().helperChecking());
    EXPECT_TRUE(pumpUntil([&] { return !core().helperChecking(); }));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(core().status(), app::Status({}, false));
    core().shutdown();  // sends nothing to a process that never started
}

// Without a bundle, launch() does nothing that can be observed: no process, no request, no scan.
// The checking flag is still set after 500 ms, five times the configured delay, so that timer does
// not run either.
TEST_F(Launch, WithoutABundleNothingStarts) {
    ports.bundle.reset();
    ports.delays.helperCheck = milliseconds(100);
    int scans = 0;
    ports.runTool = [&](const platform::ToolRun&) -> Result<platform::ToolOutput> {
        ++scans;
        return platform::ToolOutput{0, 0, "", ""};
    };
    core().launch();
    pumpFor(milliseconds(500));
    EXPECT_EQ(core().helperProcess(), nullptr);
    EXPECT_TRUE(core().helperChecking());
    EXPECT_TRUE(transport->sent().empty());
    EXPECT_EQ(scans, 0);
}

TEST_F(Launch, ShutdownWhilePollsAndAScanAreInFlight) {
    TestBundle& b = helperBundle();
    // Requests stay open for the whole test, so shutdown meets polls that have not been answered.
    fake->setScript({FakeStep::notReading(seconds(30))});
    ports.runTool = [](const platform::ToolRun&) -> Result<platform::ToolOutput> {
        std::this_thread::sleep_for(milliseconds(700));
        return platform::ToolOutput{0, 0, "", ""};
    };
    app::Core model(ports);
    model.launch();
    // Waits for two open requests and a recorded start, so that shutdown really happens with work
    // under way.
    ASSERT_TRUE(pumpUntil([&] { return app::HelperSocket::inFlight() >= 2 && b.starts().size() == 1; }));
    model.shutdown();
    EXPECT_TRUE(pumpUntil([&] { return b.receivedSignals() == Args{"TERM"}; }));
    // Counted after shutdown, so only requests sent later can make the comparison fail.
    size_t sent = transport->sent().size();
    pumpFor(milliseconds(400));
    EXPECT_EQ(transport->sent().size(), sent);  // both timers stopped
}

// The signal mask of a process in /proc/<pid>/status ("SigBlk", or the two
// pending sets "SigPnd" and "ShdPnd" together).
uint64_t signalSet(pid_t pid, const std::vector<std::string>& keys) {
    // If the process is gone the stream does not open and the result is 0, which looks the same as
    // an empty set. Callers must therefore know that the process exists.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    uint64_t set = 0;
    // The colon is part of the match, so a key cannot match a longer field name. The values are
    // hexadecimal, and stoull skips the tab in front of them.
    for (std::string line; std::getline(f, line);)
        for (const auto& k : keys)
            if (line.rfind(k + ":", 0) == 0) set |= std::stoull(line.substr(k.size() + 1), nullptr, 16);
    return set;
}

// The kernel's masks hold signal n in bit n - 1, so SIGTERM, 15, is bit 14, or 0x4000.
constexpr uint64_t kTermBit = uint64_t(1) << (SIGTERM - 1);

// Runs as the first process of a pid namespace of its own, where nobody else
// takes ids: the user helper exits and is reaped elsewhere, a newcomer gets
// its id, and shutdown's signal must not reach the newcomer. The newcomer
// blocks SIGTERM, so a signal sent to it stays pending and shows at once.
int terminateSparesTheNewcomer() {
    // The inherited /proc still describes the outer namespace. Mounted again, it shows the ids of
    // this one, which signalSet and ns_last_pid below depend on.
    if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return 20;
    app::SpawnLauncher launcher;
    auto helper = launcher.start("/bin/sleep", {"30"});
    if (!helper->started()) return 21;
    pid_t id = helper->pid();
    ::kill(id, SIGKILL);
    // A killed process keeps its id until it is reaped. Reaping it here, behind the helper
    // object's back, frees the id while helper still holds it.
    if (::waitpid(id, nullptr, 0) != id) return 22;
    {
        // The kernel gives out the number after the last one used, so writing id - 1 makes the
        // next fork receive id. Nothing may fork in between.
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << id - 1;
        // The flush forces the write out now, so that a refusal by the kernel is noticed before
        // the fork.
        if (!last.flush()) return 23;
    }
    pid_t newcomer = ::fork();
    if (newcomer == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit keeps this copy from running the test program's exit
        // handlers.
        _exit(127);
    }
    // Also catches a failed fork. The newcomer may be left running on an early return: when the
    // first process of a pid namespace exits, the kernel kills the rest.
    if (newcomer != id) return 24;
    // The blocked mask survives exec. Until it is in place, a SIGTERM would kill the newcomer
    // instead of staying pending.
    if (!within(seconds(5), [&] { return (signalSet(id, {"SigBlk"}) & kTermBit) != 0; })) return 25;
    helper->terminate();
    // Both sets are read because a signal sent to a whole process is listed under ShdPnd and one
    // sent to a thread under SigPnd.
    uint64_t pending = signalSet(id, {"SigPnd", "ShdPnd"});
    // The check itself sees a signal that does arrive.
    ::kill(id, SIGTERM);
    uint64_t control = signalSet(id, {"SigPnd", "ShdPnd"});
    ::kill(id, SIGKILL);
    ::waitpid(id, nullptr, 0);
    // If even a signal sent on purpose does not show, the empty reading before it means nothing,
    // so this is a failed setup and not a pass.
    if (!(control & kTermBit)) return 26;
    return (pending & kTermBit) ? 27 : 0;
}

// Two forks are needed because unshare moves only later children into the new pid namespace. The
// outer process prepares the namespaces, its child becomes process 1 and runs the scenario, and
// the result returns through both exit codes.
TEST(ChildProcess, TerminateNeverReachesAProcessThatTookItsId) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    // Forked children copy the stdio buffers, so they are emptied first lest pending output be
    // printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        ::setpgid(0, 0);
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
        // Makes mount changes private, so the /proc mounted later does not spread to the host's
        // mounts.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(78);
        pid_t init = ::fork();
        if (init < 0) _exit(79);
        if (init == 0) _exit(terminateSparesTheNewcomer());
        int raw = 0;
        ::waitpid(init, &raw, 0);
        // Passes the scenario's code on unchanged; 80 stands for an end by signal.
        _exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 80);
    }
    auto rc = waitExit(outer, seconds(30));
    if (!rc) {
        ::kill(-outer, SIGKILL);
        // The negative id above signals the whole group that the outer process founded, its child
        // included. This wait only reaps; rc stays empty, so the next check fails.
        waitExit(outer, seconds(5));
    }
    ASSERT_TRUE(rc) << "the namespace did not finish";
    if (*rc == 77) GTEST_SKIP() << "pid namespaces cannot be made here";
    // 27: the newcomer got the signal; 20-26, 78-80: the setting could not be made.
    EXPECT_EQ(*rc, 0);
}

// The scan through the real tool runner, against the simulated Mac.
class Scan : public ModelTest {
protected:
    // These settings must be in place before core() or a local Core is used. The simulated root is
    // held by reference and outlives a single test, so its state is reset here.
    Scan() {
        ports.runTool = platform::runTool;
        ports.delays.scanInterval = milliseconds(200);
        sim.reset();
    }
    void setConnections(std::vector<sim::VPNConnection> list) {
        sim.modify([&](sim::State& s) { s.Connections = std::move(list); });
    }
    const SimRoot& sim = processSimRoot();
};

// Of four connections two remain: the application's own bundle id and the disconnected one are
// left out. The names come sorted, since "b" is listed before "A" in the input.
TEST_F(Scan, PublishesOtherConnectedVPNs) {
    // The fixture's bundle is org.velor.test.
    setConnections({{"S1", "Велор", "VPN", "org.velor.test", "Connected", true},
                    {"S2", "b", "VPN", "org.b", "Connected", true},
                    {"S3", "A", "VPN", "org.a", "Connected", true},
                    {"S4", "Off", "VPN", "org.off", "Disconnected", true}});
    int changes = 0;
    QObject::connect(&core(), &app::Core::changed, [&] { ++changes; });
    core().launch();
    EXPECT_TRUE(pumpUntil([&] { return core().parallelVPNs() == Args{"A", "b"}; }));
    // Published after every scan, also unchanged.
    int before = changes;
    // The connections have not changed, so two further signals can only come from repeated scans.
    EXPECT_TRUE(pumpUntil([&] { return changes >= before + 2; }));
    setConnections({});
    EXPECT_TRUE(pumpUntil([&] { return core().parallelVPNs().empty(); }));
    core().shutdown();
    int calls = 0;
    for (const auto& c : sim.calls())
        if (c.Tool == "/usr/sbin/scutil" && c.Args == Args{"--nc", "list"}) ++calls;
    EXPECT_GE(calls, 3);
}

// Whatever way the tool fails, the last good list must stay. Each case first gets a list from a
// working tool, then breaks the tool and watches later scans through a wrapper that records every
// run.
TEST_F(Scan, FailuresKeepTheList) {
    struct Run {
        // True whenever the runner returned an output, even with a non-zero exit status. A missing
        // tool and one stopped at its time limit are both errors, so both give false.
        bool ok;
        int status;
        std::chrono::steady_clock::duration took;
    };
    // Guards runs, which the tool wrapper and the test body both use.
    std::mutex mu;
    std::vector<Run> runs;
    ports.runTool = [&](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
        EXPECT_EQ(run.limit, seconds(2));
        auto start = std::chrono::steady_clock::now();
        auto r = platform::runTool(run);
        std::lock_guard lk(mu);
        runs.push_back({bool(r), r ? r->status : -1, std::chrono::steady_clock::now() - start});
        return r;
    };
    auto runCount = [&] {
        std::lock_guard lk(mu);
        return runs.size();
    };
    struct Case {
        const char* what;
        std::function<void()> breakTool;
        bool started;  // the runner could start the tool
        int status;
    } cases[] = {
        {"exit 1", [&] { sim.modify([](sim::State& s) { s.ToolOverrides = {{"/usr/sbin/scutil", {"--nc"}, 1, "", "boom"}}; }); },
         true, 1},
        {"a tool that sleeps",
         [&] { sim.writeScript("/usr/sbin/scutil", "echo '(Connected) X VPN (p) \"Z\"'; exec sleep 30"); },
         false, -1},
        {"a missing tool", [&] { std::filesystem::remove(sim.host("/usr/sbin/scutil")); }, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(sim.host("/usr/sbin/scutil"));  // laid out again as the simulated tool
        sim.reset();
        setConnections({{"S2", "Other", "VPN", "org.other", "Connected", true}});
        app::Core model(ports);
        model.launch();
        ASSERT_TRUE(pumpUntil([&] { return model.parallelVPNs() == Args{"Other"}; }));
        c.breakTool();
        // If 5 runs are recorded when the tool breaks, from is 6 and the wait lasts until 8: one
        // run that may have used the working tool, then two broken ones.
        size_t from = runCount() + 1;  // a scan may be under way on the working tool
        // Two failed scans: a failure lets a later tick try again.
        ASSERT_TRUE(pumpUntil([&] { return runCount() >= from + 2; }, seconds(12)));
        model.shutdown();
        // The sleeping script prints a connected "Z" before it hangs, so this also shows that
        // partial output of a stopped tool is dropped.
        EXPECT_EQ(model.parallelVPNs(), Args{"Other"});
        // Held to the end of the round, which keeps last valid. runCount() locks the same mutex
        // and must not be called below this line.
        std::lock_guard lk(mu);
        const Run& last = runs.back();
        EXPECT_EQ(last.ok, c.started);
        if (c.started) {
            EXPECT_EQ(last.status, c.status);
        }
        EXPECT_LT(last.took, seconds(5));  // the sleeping tool was ended at its limit
        // Comes after the final use of last, and lets the next case judge only its own runs.
        runs.clear();
    }
}

}  // namespace
}  // namespace velor::test
