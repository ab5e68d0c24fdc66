// The model against the real system service and user helper in a simulated
// root: the model launches the user helper (the lab build) from a test
// bundle, shows the service's status, and in a namespace of the test's own,
// with netcore in test-relay mode and a test node, connects, verifies,
// disconnects and ends the helper at shutdown.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/model/core.h"
#include "app/platform/child_process.h"
#include "app/platform/standin/desktop.h"
#include "platform/platform.h"
#include "helper/tunnel/health.h"
#include "sim/state.h"
#include "tests/model/model_fixture.h"
#include "tests/support/bundle_builder.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uid_t kConsoleUser = 501;

// One lab channel to the test node on the far host 198.51.100.7.
std::string oneChannel() {
    nlohmann::ordered_json cfg = {{"interface", ""},
                                  {"control_port", 24100},
                                  {"engine_port", 24080},
                                  {"traffic_port", 24090},
                                  {"channels", {{{"id", "n1"},
                                                 {"name", "Узел один"},
                                                 {"type", "quic"},
                                                 {"server", "198.51.100.7"},
                                                 {"port", 443},
                                                 {"sni", "one.test.velor.example"},
                                                 {"password", "pw-one"}}}}};
    return cfg.dump(2) + "\n";
}

// The service of a harness as a process of the test's own (its engine in test-relay mode).
struct RunningService {
    explicit RunningService(ServiceHarness& svc, const std::string& work) {
        fs::path engine = svc.path("/Library/PrivilegedHelperTools/Velor/netcore");
        if (!fs::exists(engine)) fs::create_symlink(binDir() + "/netcore", engine);
        svc.setConsoleOwner(kConsoleUser);
        svc.storeSignedOut(kConsoleUser);
        auto env = svc.environment();
        env.push_back("NETCORE_TEST_RELAY=1");
        pid = spawnProcess(svc.serviceArgs(), env, work + "/service.out", work + "/service.err");
        ready = within(seconds(10), [&] { return fs::exists(svc.socketPath()); });
        errPath = work + "/service.err";
    }
    ~RunningService() {
        if (pid > 0) stopProcess(pid, SIGTERM);
    }
    pid_t pid = -1;
    bool ready = false;
    std::string errPath;
};

// Points this process at the harness's root; the platform reads it once.
bool useRoot(const ServiceHarness& svc) {
    ::setenv("VELOR_SIM_ROOT", svc.root().c_str(), 1);
    return platform::root() == svc.root();
}

TestBundleOptions labBundle(const std::string& channels) {
    TestBundleOptions o;
    o.helper = binDir() + "/helper-test";
    o.channelsJSON = channels;
    return o;
}

ServiceHarness::Options notStarted(const std::string& channels) {
    ServiceHarness::Options o;
    o.start = false;
    o.channelsJSON = channels;
    return o;
}

// The service of a simulated root running, and the model with the machine's
// own ports (but alerts and panels the test sees) on a lab bundle for the
// same channels. This process takes the root, which the platform reads once.
struct LiveRun {
    LiveRun(const std::string& channels, const std::string& work)
        : svc(notStarted(channels)), rooted(useRoot(svc)), service(svc, work), bundle(labBundle(channels)) {
        auto loaded = app::loadBundle(bundle.folder());
        EXPECT_TRUE(loaded);
        auto ports = app::standardCorePorts(alerts, panels, *loaded, {"/Applications/Velor"});
        ports.delays = {seconds(5), milliseconds(250), seconds(3)};
        core = std::make_unique<app::Core>(ports);
    }
    // A test that stopped early still ends the user helper it started.
    ~LiveRun() {
        if (!core || helperEnded) return;
        core->shutdown();
        if (const auto* h = core->helperProcess(); h && h->started()) waitExit(h->pid(), seconds(10));
    }
    bool ready() const { return rooted && service.ready; }

    // Shutdown ends the user helper the model started: SIGTERM, exit 0.
    void expectHelperEndsAtShutdown() {
        ASSERT_TRUE(core->helperProcess() && core->helperProcess()->started());
        pid_t helper = core->helperProcess()->pid();
        core->shutdown();
        helperEnded = true;
        auto status = waitExit(helper, seconds(10));
        ASSERT_TRUE(status) << "the user helper did not end at SIGTERM";
        EXPECT_EQ(*status, 0);
    }

    ServiceHarness svc;
    bool rooted;
    RunningService service;
    TestBundle bundle;
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    std::unique_ptr<app::Core> core;
    bool helperEnded = false;
};

TEST(LiveModel, LaunchesTheUserHelperAndShowsTheServiceStatus) {
    TempDir work;
    LiveRun live(sampleChannelsJSON(), work.path());
    ASSERT_TRUE(live.ready()) << "run this test in a process of its own; " << readFile(live.service.errPath);
    app::Core& core = *live.core;
    core.launch();
    EXPECT_TRUE(pumpUntil([&] { return !core.status().channels.empty() && core.status().helper; }, seconds(20)))
        << "channels " << core.status().channels.size() << ", helper " << core.status().helper;
    EXPECT_FALSE(core.helperChecking());
    EXPECT_FALSE(core.status().running);
    // Signed out before: no credential is held or waits to be stored.
    EXPECT_FALSE(core.account().signed_in);
    EXPECT_FALSE(core.account().pending_credentials);
    EXPECT_TRUE(live.alerts->shown.empty());

    // The user helper reads "+" in a query as a blank: the archive lands at
    // the very path chosen, and that path is shown.
    std::string chosen = work.path() + "/журналы a+b c&to=x.zip";
    live.panels->saveAnswer = chosen;
    auto revealed = app::SimReveal::revealed();
    ASSERT_TRUE(revealed);
    size_t before = revealed->size();
    core.exportLogs();
    EXPECT_TRUE(core.exporting());
    EXPECT_TRUE(pumpUntil([&] { return !core.exporting(); }, seconds(60)));
    EXPECT_TRUE(live.alerts->shown.empty()) << live.alerts->shown[0].informative;
    revealed = app::SimReveal::revealed();
    ASSERT_TRUE(revealed);
    ASSERT_EQ(revealed->size(), before + 1);
    EXPECT_EQ(revealed->back(), chosen);
    std::error_code ec;
    EXPECT_GT(fs::file_size(chosen, ec), 0u) << ec.message();

    live.expectHelperEndsAtShutdown();
}

void connectThroughTheModel() {
    TempDir work;
    ::chmod(work.path().c_str(), 0755);
    // The system DNS check's names resolve here, and nowhere else.
    ASSERT_TRUE(useHosts({{dnsCheckNames()[0], "127.0.0.1"}, {dnsCheckNames()[1], "127.0.0.1"}}));
    // The test node on a far host behind the simulated uplink en0.
    FarHostOptions h;
    auto node = FarHost::start(h, [out = work / "node.txt"] {
        auto n = Spawned::start({binDir() + "/testnode", "--relay", "0.0.0.0:443", "--credential", "pw-one", "--name", "one"}, {},
                                out);
        if (!n) return;
        waitForStop();
    });
    ASSERT_TRUE(node) << node.error().message;
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"/usr/sbin/ip", "link", "add", "en0", "type", "bridge"},
          {"/usr/sbin/ip", "addr", "flush", "dev", "up0"},
          {"/usr/sbin/ip", "link", "set", "up0", "master", "en0"},
          {"/usr/sbin/ip", "addr", "add", "198.51.100.1/24", "dev", "en0"},
          {"/usr/sbin/ip", "link", "set", "en0", "up"}}) {
        auto st = runTool(cmd);
        ASSERT_TRUE(st) << st.error().message;
    }
    ASSERT_TRUE(waitPort(443, 5000, "198.51.100.7")) << readFile(work / "node.txt");

    LiveRun live(oneChannel(), work.path());
    ASSERT_TRUE(live.ready()) << "run this test in a process of its own; " << readFile(live.service.errPath);
    app::Core& core = *live.core;
    core.launch();
    ASSERT_TRUE(pumpUntil([&] { return core.status().channels.size() == 1; }, seconds(20)));

    core.connect(0);
    EXPECT_TRUE(core.busy());
    EXPECT_TRUE(pumpUntil([&] { return !core.busy(); }, seconds(30)));
    EXPECT_TRUE(live.alerts->shown.empty()) << live.alerts->shown[0].informative;
    EXPECT_TRUE(pumpUntil([&] { return core.status().running && core.status().verified; }, seconds(20)))
        << core.status().message;
    EXPECT_EQ(core.status().active, 0);

    core.disconnect();
    EXPECT_TRUE(pumpUntil([&] { return !core.busy() && !core.status().running; }, seconds(30)));
    EXPECT_TRUE(live.alerts->shown.empty());

    live.expectHelperEndsAtShutdown();
}

TEST(LiveModel, ConnectsVerifiesAndDisconnectsInANamespace) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns(connectThroughTheModel, 150), 0);
}

}  // namespace
}  // namespace velor::test
