// The whole connection through whole processes, in a network namespace of the
// test's own: the system service (test build) in a simulated root starts the
// engine in test-relay mode, and the user helper, run as the console user, drives
// it through its control socket. Test nodes live on far hosts joined by veth
// pairs; the speed-test host is an HTTPS range host on the second node's
// loopback, trusted only by the user helper's environment.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/meters.h"
#include "tests/helper/journal_support.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"
#include "sim/state.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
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
    nlohmann::ordered_json cfg = {
        {"interface", ""},
        {"control_port", 24100},
        {"engine_port", kEnginePort},
        {"traffic_port", 24090},
        {"channels", nlohmann::ordered_json::array({{{"id", "n1"},
                                                      {"name", "Узел один"},
                                                      {"type", "quic"},
                                                      {"server", "198.51.100.7"},
                                                      {"port", 443},
                                                      {"sni", "one.test.velor.example"},
                                                      {"password", "pw-one"}},
                                                     {{"id", "n2"},
                                                      {"name", "Узел два"},
                                                      {"type", "quic"},
                                                      {"server", "198.51.101.7"},
                                                      {"port", 443},
                                                      {"sni", "two.test.velor.example"},
                                                      {"password", "pw-two"}}})}};
    return cfg.dump(2) + "\n";
}

// A whole helper process with its output in a file; SIGTERM, then SIGKILL, when dropped.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
            uid_t uid)
        : out_(outPath) {
        // Everything the child needs is made before the fork.
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            if (fd < 0) ::_exit(126);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int nul = ::open("/dev/null", O_RDONLY);
            if (nul >= 0) ::dup2(nul, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
    }
    ~Process() { (void)stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool alive() {
        if (pid_ <= 0) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = raw;
            return false;
        }
        return true;
    }
    // The raw wait status after SIGTERM (SIGKILL after ten seconds).
    int stop() {
        if (!alive()) return status_;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && alive(); ++i) sleepFor(milliseconds(50));
        if (alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    std::string output() const { return test::readFile(out_); }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
};


struct Reply {
    int status = 0;
    std::string body;
};

// One request on the control socket, as the user the helper runs as (it admits no one else).
Reply request(const std::string& sock, const std::string& method, const std::string& target) {
    std::string req = method + " " + target +
                      " HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
    std::string raw = test::exchangeAs(kUser, sock, req, false, seconds(30)).raw;
    Reply r;
    auto sp = raw.find(' ');
    if (sp != std::string::npos) r.status = std::atoi(raw.c_str() + sp + 1);
    auto at = raw.find("\r\n\r\n");
    if (at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
}

nlohmann::json statusOf(const std::string& sock) {
    Reply r = request(sock, "GET", "/status");
    if (r.status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(r.body, nullptr, false);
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

// Every journal of a log folder, for failure messages.
std::string journals(const std::string& dir) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out += "== " + e.path().filename().string() + "\n" + test::readFile(e.path());
    return out;
}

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

    test::ServiceHarness::Options o;
    o.channelsJSON = channelsJSON();
    o.start = false;
    test::ServiceHarness svc(o);
    const std::string engine = svc.path("/Library/PrivilegedHelperTools/Velor/netcore");
    if (!fs::exists(engine)) fs::create_symlink(test::binDir() + "/netcore", engine);
    svc.setConsoleOwner(kUser);
    svc.storeSignedOut(kUser);
    const std::string home = svc.path("/Users/u" + std::to_string(kUser));
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    const std::string stateDir = home + "/Library/Application Support/Velor";
    const std::string sock = stateDir + "/control.sock";

    // The service hands its own environment to the engine it starts.
    auto serviceEnv = svc.environment();
    serviceEnv.push_back("NETCORE_TEST_RELAY=1");
    Process service(svc.serviceArgs(), serviceEnv, work / "service.txt", 0);
    ASSERT_TRUE(test::eventually([&] { return !service.alive() || fs::exists(svc.socketPath()); }, seconds(10)));
    ASSERT_TRUE(service.alive()) << service.output();

    auto helperEnv = svc.environment();
    helperEnv.push_back("SSL_CERT_FILE=" + caFile);
    Process helper({test::binDir() + "/helper-test", "-defaults", svc.defaultsPath(), "-engine",
                    svc.path("/Library/PrivilegedHelperTools/Velor/netcore")},
                   helperEnv, work / "helper.txt", kUser);
    ASSERT_TRUE(test::eventually(
        [&] { return !helper.alive() || (fs::exists(sock) && request(sock, "GET", "/status").status == 200); },
        seconds(10)))
        << helper.output();
    ASSERT_TRUE(helper.alive()) << helper.output();
    EXPECT_EQ(redirectedDNS(svc.root()), "");

    // Connect: the engine runs, and the probe through channel n1 reaches node one.
    Reply connect = request(sock, "POST", "/connect");
    ASSERT_EQ(connect.status, 200) << connect.body << service.output();
    nlohmann::json st;
    EXPECT_TRUE(test::eventually(
        [&] {
            st = statusOf(sock);
            return st.value("running", false) && st.value("verified", false);
        },
        seconds(12)))
        << st.dump() << "\n"
        << journals(stateDir + "/logs") << journals(svc.logDir());
    EXPECT_EQ(st.value("active", -1), 0);
    EXPECT_GT(st.value("latency_ms", -1), -1);
    EXPECT_EQ(st.value("message", "?"), "");
    EXPECT_TRUE(portAnswers(kEnginePort));
    EXPECT_EQ(redirectedDNS(svc.root()), "203.0.113.53");

    // Node one goes away: the health loop moves to n2, which answers its probe in turn.
    one.reset();
    EXPECT_TRUE(test::eventually(
        [&] {
            st = statusOf(sock);
            return st.value("active", -1) == 1 && st.value("verified", false);
        },
        seconds(25)))
        << st.dump();
    EXPECT_TRUE(st.value("running", false));
    bool switched = false;
    for (const auto& line : test::journalLines(stateDir + "/logs", "helper"))
        switched |= line.find("смена_канала с=n1 на=n2") != std::string::npos;
    EXPECT_TRUE(switched);

    // The speed check through n2, with the traffic meter watched while the data flows.
    std::atomic<bool> checking{true};
    std::atomic<int64_t> seenDown{0};
    std::thread watcher([&] {
        while (checking.load()) {
            auto s = statusOf(sock);
            int64_t down = s.value("down_bps", int64_t{0});
            if (down > seenDown.load()) seenDown.store(down);
            sleepFor(milliseconds(200));
        }
    });
    Reply check = request(sock, "POST", "/check");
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

    st = statusOf(sock);
    EXPECT_EQ(st["best_bps"], (nlohmann::json::array({0, bps}))) << st.dump();
    EXPECT_GE(st.value("peak_bps", int64_t{0}), 4'000'000);
    auto saved = nlohmann::json::parse(test::readFile(stateDir + "/state.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << test::readFile(stateDir + "/state.json");
    EXPECT_EQ(saved["speeds"]["n2"].value("best_bps", int64_t{0}), bps) << saved.dump();
    EXPECT_FALSE(saved["speeds"].contains("n1")) << saved.dump();

    // Stop: the engine ends and the system's DNS is given back.
    Reply stop = request(sock, "POST", "/stop");
    EXPECT_EQ(stop.status, 200) << stop.body;
    st = statusOf(sock);
    EXPECT_FALSE(st.value("running", true)) << st.dump();
    EXPECT_FALSE(st.value("verified", true));
    EXPECT_TRUE(test::eventually([] { return !portAnswers(kEnginePort); }, seconds(10)));
    EXPECT_EQ(redirectedDNS(svc.root()), "");

    EXPECT_TRUE(helper.alive()) << helper.output();
    EXPECT_TRUE(service.alive()) << service.output();
    int raw = helper.stop();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    raw = service.stop();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw << service.output();
}

TEST(EndToEnd, ConnectFailoverSpeedCheckAndStop) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(wholeRun, 110), 0);
}

}  // namespace
}  // namespace velor
