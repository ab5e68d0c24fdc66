// The lab migration to the end, in a network namespace of the test's own: the
// old generation's service runs on the legacy lab channel and its application
// is open; from a new bundle the owner's helper replaces both, the new
// application's user helper restores the lab channel through the engine in
// test-relay mode to a test node at the lab server's address, and the
// transaction succeeds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "buildinfo/settings.h"
#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/install_harness.h"
#include "tests/support/migration_bundle.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNetnsOwner = 501;
const char* const kApp = "/Applications/Велор.app";
const char* const kPHT = "/Library/PrivilegedHelperTools";

// The lab list with the ports of this test's engine.
std::string labList() {
    auto j = nlohmann::ordered_json::parse(test::legacyLabChannelsJSON());
    nlohmann::ordered_json cfg = {{"interface", ""}, {"control_port", 24200}, {"engine_port", 24180},
                                  {"traffic_port", 24190}, {"channels", j["channels"]}};
    return cfg.dump(2) + "\n";
}

// The test node at the lab server's address, behind the simulated uplink en0.
std::unique_ptr<test::FarHost> labNode(const std::string& out) {
    test::FarHostOptions h;
    h.localInterface = "up0";
    h.localAddress = "198.51.100.1/24";
    h.remoteInterface = "far0";
    h.remoteAddress = std::string(build::legacyLabServer) + "/24";
    auto host = test::FarHost::start(h, [=] {
        auto node = test::Spawned::start({test::binDir() + "/testnode", "--relay", "0.0.0.0:51822", "--credential",
                                          "lab-password", "--name", "lab"},
                                         {}, out);
        if (!node) return;
        test::waitForStop();
    });
    if (!host) {
        ADD_FAILURE() << host.error().message;
        return nullptr;
    }
    if (!test::waitPort(51822, 5000, build::legacyLabServer)) ADD_FAILURE() << test::readFile(out);
    return std::move(*host);
}

Status uplinkBridge() {
    const std::string ip = "/usr/sbin/ip";
    if (auto st = test::runTool({ip, "link", "add", "en0", "type", "bridge"}); !st) return st;
    if (auto st = test::runTool({ip, "addr", "flush", "dev", "up0"}); !st) return st;
    if (auto st = test::runTool({ip, "link", "set", "up0", "master", "en0"}); !st) return st;
    if (auto st = test::runTool({ip, "addr", "add", "198.51.100.1/24", "dev", "en0"}); !st) return st;
    return test::runTool({ip, "link", "set", "en0", "up"});
}

void wholeMigration() {
    ::setenv("NETCORE_TEST_RELAY", "1", 1);
    test::TempDir work;
    ::chmod(work.path().c_str(), 0755);
    auto node = labNode(work / "node.txt");
    ASSERT_TRUE(node);
    ASSERT_TRUE(uplinkBridge());
    ASSERT_TRUE(test::waitPort(51822, 5000, build::legacyLabServer));

    test::ServiceHarness::Options o;
    o.start = false;
    o.environment = {"NETCORE_TEST_RELAY=1"};
    test::ServiceHarness svc(o);
    const std::string root = svc.root();
    svc.setConsoleOwner(kNetnsOwner);
    // The owner signed out once before: the new service keeps its lab channels.
    svc.storeSignedOut(kNetnsOwner);
    ASSERT_TRUE(sim::addUser(root, kNetnsOwner, "owner", "/U"));
    const std::string stateDir = root + "/U/Library/Application Support/Velor";
    fs::create_directories(stateDir);
    for (const std::string& d : {root + "/U", root + "/U/Library", root + "/U/Library/Application Support", stateDir})
        ASSERT_EQ(::chown(d.c_str(), kNetnsOwner, kNetnsOwner), 0);
    test::writeFile(stateDir + "/state.json", "{\"autoconnect\":true}");
    ASSERT_EQ(::chown((stateDir + "/state.json").c_str(), kNetnsOwner, kNetnsOwner), 0);

    test::installService(root, test::oldGenerationService(root, labList()));
    test::MigrationBundle old;
    old.channelsJSON = labList();
    old.helperScript = "#!/bin/sh\nexec sleep 300\n";
    fs::create_directories(work / "old");
    fs::rename(test::layOutMigrationBundle(work / "old", root, old), root + kApp);
    fs::permissions(root + "/Applications", fs::perms(0755));
    ASSERT_EQ(test::runInstalledTool(root, "/usr/bin/open", {"-n", kApp}, kNetnsOwner).status, 0);
    const auto oldApp = sim::openedProcesses(root);
    ASSERT_EQ(oldApp.size(), 1u);

    test::MigrationBundle fresh;
    fresh.channelsJSON = labList();
    fresh.team = build::helperSigningTeam;
    fresh.realEngine = true;
    fs::create_directories(work / "new");
    const std::string bundle = test::layOutMigrationBundle(work / "new", root, fresh);

    test::PromptBroker broker(root, {"NETCORE_TEST_RELAY=1"});
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(root, "approve");

    const std::string out = work / "migrate.out", err = work / "migrate.err";
    pid_t pid = test::spawnProcess({"helper", "-install-system-helper"}, svc.environment(), out, err, kNetnsOwner,
                                   {.exe = bundle + "/Contents/Resources/helper", .cwd = work.path()});
    auto status = test::waitExit(pid, std::chrono::seconds(150));
    if (!status) test::stopProcess(pid, SIGKILL);
    EXPECT_EQ(status.value_or(-2), 0) << test::readFile(err) << "\nnode: " << test::readFile(work / "node.txt")
                                      << "\nservice: " << test::readFile(root + "/Library/Logs/Velor/helper.log");

    // The new service runs from the new bundle's helper, on the lab channel.
    EXPECT_EQ(test::digestOf(root + std::string(kPHT) + "/Velor/helper"), test::digestOf(test::binDir() + "/helper-test"));
    auto reply = test::exchangeAs(kNetnsOwner, svc.socketPath(), "{\"op\":\"status\"}\n", false, std::chrono::seconds(5));
    ASSERT_TRUE(reply.replied);
    EXPECT_EQ(reply.reply.value("version", ""), "10") << reply.reply.dump();
    EXPECT_TRUE(reply.reply.value("running", false)) << reply.reply.dump();
    EXPECT_EQ(reply.reply.value("active", -1), 0) << reply.reply.dump();
    // The new application's user helper holds the lab channel, and its probe
    // through the engine reached the node (a latency is measured; the system
    // DNS check is not set up here, so the channel is not marked verified).
    nlohmann::json user;
    EXPECT_TRUE(test::within(std::chrono::seconds(20), [&] {
        auto ex = test::exchangeAs(kNetnsOwner, stateDir + "/control.sock", "GET /status HTTP/1.0\r\nHost: velor\r\n\r\n",
                                   false, std::chrono::seconds(5));
        auto body = ex.raw.find("\r\n\r\n");
        user = body == std::string::npos ? nlohmann::json()
                                         : nlohmann::json::parse(ex.raw.substr(body + 4), nullptr, false);
        return user.is_object() && user.value("running", false) && user.value("latency_ms", -1) >= 0;
    })) << user.dump();
    EXPECT_EQ(user.value("active", -1), 0) << user.dump();
    // The new application is the one installed and open; the old one is in its backup.
    EXPECT_FALSE(fs::exists(root + kApp + "/Contents/Resources/generation"));
    auto now = sim::openedProcesses(root);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].Proc.Args, (std::vector<std::string>{std::string(kApp) + "/Contents/MacOS/Velor",
                                                           "--restore-channel", "hy2-de1"}));
    EXPECT_EQ(test::entriesStartingWith(root + "/Applications", ".Velor-migration-backup.").size(), 1u);
    EXPECT_TRUE(test::entriesStartingWith(root + "/Applications", ".Velor-migration-stage.").empty());
    EXPECT_FALSE(fs::exists(root + std::string(kPHT) + "/.Velor-migration.lock"));

    for (const auto& p : sim::openedProcesses(root)) ::kill(p.Proc.Pid, SIGTERM);
    test::within(std::chrono::seconds(5), [&] { return sim::openedProcesses(root).empty(); });
    test::bootoutAll(root);
}

TEST(MigrationThroughTheLabNode, ReplacesServiceAndApplicationAndRestoresTheLabChannel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, launchd jobs and the owner's processes";
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(wholeMigration, 200), 0);
}

}  // namespace
}  // namespace velor
