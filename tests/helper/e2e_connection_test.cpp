// The whole connection through whole processes, in a network namespace of the
// test's own: the system service (test build) in a simulated root starts the
// engine in test-relay mode, and the user helper, run as the console user, drives
// it through its control socket. Test nodes live on far hosts joined by veth
// pairs; the speed-test host is an HTTPS range host on the second node's
// loopback, trusted only by the user helper's environment.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/meters.h"
#include "tests/helper/journal_support.h"
#include "tests/support/lab_processes.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"
#include "sim/state.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uid_t kUser = 501;
constexpr int kEnginePort = 24080;
constexpr const char* kRedirectKey = "State:/Network/Service/velor/DNS";

// A node on a far host, as the testnode program; optionally with the range host
// on the node's own loopback, where the node sends the speed-test host.
std::unique_ptr<test::FarHost> farNode(int n, const std::string& name, const std::string& credential,
                                       const test::TestCA* ca, const std::string& outDir) {
    const std::string far = "198.51.10" + std::to_string(n) + ".7";
    test::FarHostOptions h;
    h.localInterface = "up" + std::to_string(n);
    h.localAddress = "198.51.10" + std::to_string(n) + ".1/24";
    h.remoteInterface = "far0";
    h.remoteAddress = far + "/24";
    std::string out = outDir + "/node-" + name + ".txt";
    auto host = test::FarHost::start(h, [=] {
        std::unique_ptr<test::RangeHost> range;
        std::vector<std::string> argv = {test::binDir() + "/testnode", "--relay", "0.0.0.0:443", "--credential", credential,
                                         "--name", name};
        if (ca) {
            test::RangeHostOptions o;
            o.names = {speedTestTarget().host};
            // Four seconds of data at 2 MB/s: long enough for the traffic meter to see it flow.
            o.files = {{"/100mb.test", 8'000'000}};
            o.bytesPerSecond = 2'000'000;
            o.port = 8443;
            range = std::make_unique<test::RangeHost>(*ca, o);
            argv.push_back("--redirect");
            argv.push_back(speedTestTarget().host + ":443=127.0.0.1:8443");
        }
        auto node = test::Spawned::start(argv, {}, out);
        if (!node) return;
        test::waitForStop();
    });
    if (!host) {
        ADD_FAILURE() << host.error().message;
        return nullptr;
    }
    if (!test::waitPort(443, 5000, far)) ADD_FAILURE() << test::readFile(out);
    return std::move(*host);
}

// Joins the far hosts' veth ends in a bridge named as the simulated uplink,
// which takes over their addresses.
Status uplinkBridge(const std::vector<std::string>& ports, const std::vector<std::string>& addresses) {
    const std::string ip = "/usr/sbin/ip";
    if (auto st = test::runTool({ip, "link", "add", "en0", "type", "bridge"}); !st) return st;
    for (const auto& p : ports) {
        if (auto st = test::runTool({ip, "addr", "flush", "dev", p}); !st) return st;
        if (auto st = test::runTool({ip, "link", "set", p, "master", "en0"}); !st) return st;
    }
    for (const auto& a : addresses)
        if (auto st = test::runTool({ip, "addr", "add", a, "dev", "en0"}); !st) return st;
    return test::runTool({ip, "link", "set", "en0", "up"});
}

std::string channelsJSON() {
    return test::farLabChannelsJSON(kEnginePort, {{"n1", "Узел один", 0, "one.test.velor.example", "pw-one"},
                                                  {"n2", "Узел два", 1, "two.test.velor.example", "pw-two"}});
}

nlohmann::ordered_json statusOf(test::UserHelperHarness& user) {
    auto st = user.status();
    return st.is_object() ? st : nlohmann::ordered_json::object();
}

// The system's DNS entry the service writes while the engine runs, "" without one.
std::string redirectedDNS(const std::string& root) {
    auto st = sim::loadState(root);
    if (!st) return "<" + st.error().message + ">";
    auto key = st->DynamicStore.find(kRedirectKey);
    if (key == st->DynamicStore.end()) return "";
    auto servers = key->second.find("ServerAddresses");
    if (servers == key->second.end() || servers->second.Items.empty()) return "<no servers>";
    return servers->second.Items.front();
}

bool portAnswers(int port) { return test::waitPort(port, 0); }

void wholeRun() {
    test::TempDir work;
    ::chmod(work.path().c_str(), 0755);
    test::TestCA ca;
    const std::string caFile = work / "ca.pem";
    ca.writeCert(caFile);
    ::chmod(caFile.c_str(), 0644);
    // The system DNS check's names resolve here, and nowhere else.
    ASSERT_TRUE(test::useHosts({{dnsCheckNames()[0], "127.0.0.1"}, {dnsCheckNames()[1], "127.0.0.1"}}));

    auto one = farNode(0, "one", "pw-one", nullptr, work.path());
    auto two = farNode(1, "two", "pw-two", &ca, work.path());
    ASSERT_TRUE(one && two);
    // The engine binds its channels to the simulated Mac's uplink, en0: both far hosts hang off it.
    ASSERT_TRUE(uplinkBridge({"up0", "up1"}, {"198.51.100.1/24", "198.51.101.1/24"}));
    ASSERT_TRUE(test::waitPort(443, 5000, "198.51.100.7") && test::waitPort(443, 5000, "198.51.101.7"));

    test::UserHelperHarness::Options u;
    u.uid = kUser;
    u.environment = {"SSL_CERT_FILE=" + caFile};
    test::LabProcesses processes(channelsJSON(), u);
    ASSERT_EQ(processes.start(), "");
    test::ServiceHarness& svc = processes.service;
    test::UserHelperHarness& user = processes.user;
    EXPECT_EQ(redirectedDNS(svc.root()), "");

    // Connect: the engine runs, and the probe through channel n1 reaches node one.
    auto connect = user.request("POST", "/connect");
    ASSERT_EQ(connect.status, 200) << connect.body << svc.stderrText();
    nlohmann::ordered_json st;
    EXPECT_TRUE(test::eventually(
        [&] {
            st = statusOf(user);
            return st.value("running", false) && st.value("verified", false);
        },
        seconds(12)))
        << st.dump() << "\n"
        << user.journals();
    EXPECT_EQ(st.value("active", -1), 0);
    EXPECT_GT(st.value("latency_ms", -1), -1);
    EXPECT_EQ(st.value("message", "?"), "");
    EXPECT_TRUE(portAnswers(kEnginePort));
    EXPECT_EQ(redirectedDNS(svc.root()), "203.0.113.53");

    // Node one goes away: the health loop moves to n2, which answers its probe in turn.
    one.reset();
    EXPECT_TRUE(test::eventually(
        [&] {
            st = statusOf(user);
            return st.value("active", -1) == 1 && st.value("verified", false);
        },
        seconds(25)))
        << st.dump();
    EXPECT_TRUE(st.value("running", false));
    EXPECT_TRUE(user.journalHas({"смена_канала с=n1 на=n2"}));

    // The speed check through n2, with the traffic meter watched while the data flows.
    std::atomic<bool> checking{true};
    std::atomic<int64_t> seenDown{0};
    std::thread watcher([&] {
        while (checking.load()) {
            auto s = statusOf(user);
            int64_t down = s.value("down_bps", int64_t{0});
            if (down > seenDown.load()) seenDown.store(down);
            sleepFor(milliseconds(200));
        }
    });
    auto check = user.request("POST", "/check");
    checking.store(false);
    watcher.join();
    ASSERT_EQ(check.status, 200) << check.body;
    auto result = nlohmann::json::parse(check.body, nullptr, false);
    int64_t bps = result.value("bps", int64_t{0});
    // 2 MB/s from the range host is 16 Mbit/s.
    EXPECT_GT(bps, 8'000'000) << check.body;
    EXPECT_LT(bps, 32'000'000) << check.body;
    EXPECT_EQ(result.value("channel", ""), "Узел два");
    EXPECT_GE(seenDown.load(), 4'000'000);
    EXPECT_LE(seenDown.load(), 40'000'000);

    st = statusOf(user);
    EXPECT_EQ(st["best_bps"], (nlohmann::json::array({0, bps}))) << st.dump();
    EXPECT_GE(st.value("peak_bps", int64_t{0}), 4'000'000);
    auto saved = nlohmann::json::parse(test::readFile(user.stateDir() + "/state.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << test::readFile(user.stateDir() + "/state.json");
    EXPECT_EQ(saved["speeds"]["n2"].value("best_bps", int64_t{0}), bps) << saved.dump();
    EXPECT_FALSE(saved["speeds"].contains("n1")) << saved.dump();

    // Stop: the engine ends and the system's DNS is given back.
    auto stop = user.request("POST", "/stop");
    EXPECT_EQ(stop.status, 200) << stop.body;
    st = statusOf(user);
    EXPECT_FALSE(st.value("running", true)) << st.dump();
    EXPECT_FALSE(st.value("verified", true));
    EXPECT_TRUE(test::eventually([] { return !portAnswers(kEnginePort); }, seconds(10)));
    EXPECT_EQ(redirectedDNS(svc.root()), "");

    EXPECT_TRUE(user.running()) << user.output();
    EXPECT_TRUE(svc.running()) << svc.stderrText();
    EXPECT_EQ(user.stop(), 0) << user.output();
    EXPECT_EQ(svc.stop(), 0) << svc.stderrText();
}

TEST(EndToEnd, ConnectFailoverSpeedCheckAndStop) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(wholeRun, 110), 0);
}

}  // namespace
}  // namespace velor
