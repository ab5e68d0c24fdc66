// Launch and shutdown: the user helper child and the parallel-VPN scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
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

class Launch : public ModelTest {
protected:
    // A bundle with the recording fake helper.
    TestBundle& helperBundle(TestBundleOptions o = {}) {
        withHelper = std::make_unique<TestBundle>(o);
        auto loaded = app::loadBundle(withHelper->folder());
        EXPECT_TRUE(loaded);
        if (loaded) ports.bundle = *loaded;
        return *withHelper;
    }
    std::unique_ptr<TestBundle> withHelper;
};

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
        pumpFor(milliseconds(200));
        EXPECT_EQ(b.starts().size(), 1u);
        Args want = {"-defaults", b.resource("channels.json"), "-engine", b.resource("netcore")};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(b.starts()[0], want);
        model.shutdown();
        EXPECT_TRUE(pumpUntil([&] { return b.receivedSignals() == Args{"TERM"}; }));
        EXPECT_TRUE(waitExit(model.helperProcess()->pid(), seconds(5)));
    }
}

TEST_F(Launch, TheChildKeepsOnlyStandardDescriptors) {
    TestBundle& b = helperBundle();
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 3);
    app::Core model(ports);
    model.launch();
    ASSERT_TRUE(pumpUntil([&] { return b.starts().size() == 1; }));
    std::string fdDir = "/proc/" + std::to_string(model.helperProcess()->pid()) + "/fd";
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator(fdDir)) fds.push_back(std::stoi(e.path().filename()));
    ::close(leaked);
    for (int fd : fds) EXPECT_TRUE(fd <= 2 || std::filesystem::read_symlink(fdDir + "/" + std::to_string(fd)).string().find("fake-helper.jsonl") != std::string::npos) << fd;
    model.shutdown();
    EXPECT_TRUE(waitExit(model.helperProcess()->pid(), seconds(5)));
}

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
    fake->setScript({FakeStep::notReading(seconds(30))});
    ports.runTool = [](const platform::ToolRun&) -> Result<platform::ToolOutput> {
        std::this_thread::sleep_for(milliseconds(700));
        return platform::ToolOutput{0, 0, "", ""};
    };
    app::Core model(ports);
    model.launch();
    ASSERT_TRUE(pumpUntil([&] { return app::HelperSocket::inFlight() >= 2 && b.starts().size() == 1; }));
    model.shutdown();
    EXPECT_TRUE(pumpUntil([&] { return b.receivedSignals() == Args{"TERM"}; }));
    size_t sent = transport->sent().size();
    pumpFor(milliseconds(400));
    EXPECT_EQ(transport->sent().size(), sent);  // both timers stopped
}

// The scan through the real tool runner, against the simulated Mac.
class Scan : public ModelTest {
protected:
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
    EXPECT_TRUE(pumpUntil([&] { return changes >= before + 2; }));
    setConnections({});
    EXPECT_TRUE(pumpUntil([&] { return core().parallelVPNs().empty(); }));
    core().shutdown();
    int calls = 0;
    for (const auto& c : sim.calls())
        if (c.Tool == "/usr/sbin/scutil" && c.Args == Args{"--nc", "list"}) ++calls;
    EXPECT_GE(calls, 3);
}

TEST_F(Scan, FailuresKeepTheList) {
    struct Run {
        bool ok;
        int status;
        std::chrono::steady_clock::duration took;
    };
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
        size_t from = runCount() + 1;  // a scan may be under way on the working tool
        // Two failed scans: a failure lets a later tick try again.
        ASSERT_TRUE(pumpUntil([&] { return runCount() >= from + 2; }, seconds(12)));
        model.shutdown();
        EXPECT_EQ(model.parallelVPNs(), Args{"Other"});
        std::lock_guard lk(mu);
        const Run& last = runs.back();
        EXPECT_EQ(last.ok, c.started);
        if (c.started) {
            EXPECT_EQ(last.status, c.status);
        }
        EXPECT_LT(last.took, seconds(5));  // the sleeping tool was ended at its limit
        runs.clear();
    }
}

}  // namespace
}  // namespace velor::test
