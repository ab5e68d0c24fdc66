// The loops against the real engine in test-relay mode, in a network namespace
// of the test's own, with test nodes on far hosts joined by veth pairs: probes
// through a channel reach the node's loopback, a node that stops answering is
// failed over through the check entries, the traffic meter reads the engine's
// real rates and the speed check downloads from an HTTPS range host that only
// this test's environment trusts.
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/meters.h"
#include "tests/helper/journal_support.h"
#include "tests/netcore/client.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/range_host.h"

namespace velor {
namespace {

using std::chrono::milliseconds;

// The engine's session, the app and the direct call to the engine's API in switchChannel must all
// use this same value.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A node on a far host, as the testnode program; optionally with the range host
// on the node's own loopback, where the node sends the speed-test host.
std::unique_ptr<test::FarHost> farNode(int n, const std::string& name, const std::string& credential,
                                       const test::TestCA* ca, const std::string& outDir) {
    // The digit n is pasted into the third octet: 0 gives 198.51.100.x and 1 gives 198.51.101.x.
    // It must therefore stay a single digit, and it also keeps the two near interface names apart.
    // The addresses in the session and in the app's channels repeat the result by hand.
    test::FarHostOptions h;
    h.localInterface = "up" + std::to_string(n);
    h.localAddress = "198.51.10" + std::to_string(n) + ".1/24";
    h.remoteInterface = "far0";
    h.remoteAddress = "198.51.10" + std::to_string(n) + ".7/24";
    std::string out = outDir + "/node-" + name + ".txt";
    // The captures are copies, but ca is a pointer: the TestCA itself must still exist when the
    // body uses it.
    auto host = test::FarHost::start(h, [=] {
        // Declared outside the branch so that the range host lives until waitForStop returns, not
        // just until the arguments are built.
        std::unique_ptr<test::RangeHost> range;
        std::vector<std::string> argv = {test::binDir() + "/testnode", "--relay", "0.0.0.0:443", "--credential", credential,
                                         "--name", name};
        if (ca) {
            test::RangeHostOptions o;
            o.names = {speedTestTarget().host};
            // 3 MB at 2 MB/s keep the download going for about 1.5 s, long enough for the traffic
            // meter to see it.
            o.files = {{"/100mb.test", 3'000'000}};
            o.bytesPerSecond = 2'000'000;
            o.port = 8443;
            range = std::make_unique<test::RangeHost>(*ca, o);
            argv.push_back("--redirect");
            argv.push_back(speedTestTarget().host + ":443=127.0.0.1:8443");
        }
        auto node = test::Spawned::start(argv, {}, out);
        // A node that did not start ends the body here; the caller then notices that port 443
        // never opens.
        if (!node) return;
        test::waitForStop();
    });
    if (!host) {
        ADD_FAILURE() << host.error().message;
        return nullptr;
    }
    // A node that does not open its port within 5 s fails the test with its own output as the
    // message, but the host is still returned.
    if (!test::waitPort(443, 5000, "198.51.10" + std::to_string(n) + ".7")) ADD_FAILURE() << test::readFile(out);
    return std::move(*host);
}

// ID and Name are equal, so the journal line checked later reads n1 and n2 whichever of the two it
// prints.
Channel channel(const std::string& id, const std::string& server) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    c.Server = server;
    return c;
}

// One story in stages, each resting on the state the previous one left: a good probe, a lost node,
// the failover, a speed check on the new channel, the engine reported as stopped. The engine, the
// nodes and the probes are real; the daemon and the readings of the machine's network are replaced
// by fixed answers in healthLinks.
TEST(LoopsThroughTheEngine, ProbeFailoverTrafficAndSpeed) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  test::TempDir dir;
                  test::TestCA ca;
                  ca.writeCert(dir / "ca.pem");
                  // The range host's certificate comes from this test's own CA, so the speed check
                  // can only verify it through this file. The variable is removed again at the
                  // end.
                  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
                  // The system DNS check's names resolve here, and nowhere else.
                  ASSERT_TRUE(test::useHosts({{dnsCheckNames()[0], "127.0.0.1"}, {dnsCheckNames()[1], "127.0.0.1"}}));

                  auto one = farNode(0, "one", "pw-one", nullptr, dir.path());
                  // Only node two gets the CA and with it the range host, because channel 1 is the
                  // active one by the time the speed is measured.
                  auto two = farNode(1, "two", "pw-two", &ca, dir.path());
                  ASSERT_TRUE(one && two);

                  test::SessionOptions s;
                  // The position in this list is the channel's number: 0 is node one, 1 is node
                  // two. cfg.Channels below must keep the same order, since app.active and the
                  // engine's names ch0 and ch1 both use that index.
                  s.channels = {test::TestChannel{"quic", "198.51.100.7", 443, "pw-one", {}},
                                test::TestChannel{"quic", "198.51.101.7", 443, "pw-two", {}}};
                  s.secret = kSecret;
                  s.stateDir = dir.path();
                  test::writeFile(dir / "foreign-vpn.json", R"({"version":3,"rules":[{"process_path_regex":["/openvpn$"]}]})");
                  auto eng = test::startEngine(test::sessionDocument(s), true, s.enginePort);
                  ASSERT_TRUE(eng && test::waitPort(s.enginePort, 100)) << (eng ? eng->output() : "");

                  UserApp app;
                  Config cfg;
                  cfg.EnginePort = s.enginePort;
                  cfg.TrafficPort = s.trafficPort;
                  cfg.Channels = {channel("n1", "198.51.100.7"), channel("n2", "198.51.101.7")};
                  app.setConfiguration(cfg);
                  app.stateDir = dir.path();
                  app.log = Journal::open(dir / "logs", "helper");
                  app.engineSecret = kSecret;
                  app.autoFailover = true;
                  // The state of an established connection is set by hand, as no connect runs
                  // here. netMark must equal what l.egressMark returns below: a differing mark
                  // would turn a failed probe into a reconnect instead of a counted miss.
                  app.running = true;
                  app.active = 0;
                  app.netMark = "en0 192.168.1.10 192.168.1.1";

                  std::vector<std::string> diagnostics;
                  healthLinks l;
                  l.syncFromDaemon = [] {};
                  // A reconnect would be the wrong verdict in this test, so it gets an error
                  // instead of a connection.
                  l.connectChannel = [](int) { return Status(fail("not expected")); };
                  l.switchChannel = [&](int i) -> Status {
                      // The engine is asked before the lock is taken, so app.mu is not held across
                      // the HTTP call. Any answer but 204 returns before the app's state is
                      // touched, and the old channel stays active.
                      auto r = test::httpCall(s.trafficPort, "PUT", "/proxies/net", kSecret,
                                              "{\"name\":\"ch" + std::to_string(i) + "\"}");
                      if (r.status != 204) return fail("ядро не переключило канал: код " + std::to_string(r.status));
                      std::lock_guard lk(app.mu);
                      app.active = i;
                      // The new channel starts with no misses against it. Clearing verified makes
                      // the next good probe count as a fresh connect, which is where "connect ok
                      // -1 1" comes from.
                      app.fails = 0;
                      app.verified = false;
                      app.misses.clear();
                      return {};
                  };
                  l.dumpEngine = [](const std::string&) { return Status{}; };
                  // Each report becomes one line of kind, outcome, from and to. A plain connect
                  // has -1 as its from, a switch has the old index.
                  l.diagnostic = [&](const char* kind, const Status& r, int from, int to) {
                      diagnostics.push_back(std::string(kind) + (r ? " ok " : " failed ") + std::to_string(from) + " " +
                                            std::to_string(to));
                  };
                  l.human = [](const std::string& t) { return t; };
                  l.egressMark = [] { return std::string("en0 192.168.1.10 192.168.1.1"); };
                  l.weOwnDefaultRoute = [] { return false; };  // the engine makes no tun here
                  l.systemBroken = [] { return systemBroken(); };
                  l.probeAppPath = [] { return probeAppPath(); };
                  l.ask = [](int port, const std::string& secret, const target& t) {
                      return ask(port, secret, t, engineHolder{});
                  };
                  l.primaryResolvers = [] { return std::vector<std::string>{"127.0.0.53"}; };
                  l.networkSnapshot = [] { return std::string(); };
                  healthLoop health(app, l);

                  // Through channel 0 to node one's probe answer.
                  health.cycle();
                  {
                      std::lock_guard lk(app.mu);
                      EXPECT_TRUE(app.verified) << app.lastError;
                      // A reading of 0 ms is accepted, since the node is only a veth pair away.
                      EXPECT_GT(app.latencyMs, -1);
                      EXPECT_EQ(app.lastError, "");
                  }
                  EXPECT_EQ(diagnostics, std::vector<std::string>{"connect ok -1 0"});

                  // Node one goes away: two misses, then channel 1 answers its check entry and takes over.
                  one.reset();
                  health.cycle();
                  {
                      std::lock_guard lk(app.mu);
                      // The first miss already withdraws verified, but one miss is not enough to
                      // switch.
                      EXPECT_FALSE(app.verified);
                      EXPECT_EQ(app.fails, 1);
                  }
                  health.cycle();
                  {
                      std::lock_guard lk(app.mu);
                      // The switch happens inside the cycle that counts the second miss; the cycle
                      // after it is the first to probe through the new channel.
                      EXPECT_EQ(app.active, 1);
                  }
                  health.cycle();
                  {
                      std::lock_guard lk(app.mu);
                      EXPECT_TRUE(app.verified) << app.lastError;
                  }
                  auto lines = test::journalLines(dir / "logs", "helper");
                  bool switched = false;
                  for (const auto& line : lines) switched |= line.find("смена_канала с=n1 на=n2") != std::string::npos;
                  EXPECT_TRUE(switched);
                  // The whole list is compared, so a repeated connect report or a second switch
                  // would fail here as well.
                  EXPECT_EQ(diagnostics, (std::vector<std::string>{"connect ok -1 0", "auto_switch ok 0 1", "connect ok -1 1"}));

                  // The speed check through channel 1, with the traffic meter reading the engine meanwhile.
                  std::stop_source stop;
                  // The meter has to run beside the check, because the peak comes from samples the
                  // engine sends during the transfer.
                  std::thread meter([&] { trafficLoop(app, stop.get_token()); });
                  auto bps = speedCheck(app);
                  ASSERT_TRUE(bps) << bps.error().message;
                  // 2,000,000 bytes a second are 16,000,000 bits a second; the bounds are half and
                  // double that, to leave room for timing on a busy machine.
                  EXPECT_GT(*bps, 8'000'000);
                  EXPECT_LT(*bps, 32'000'000);
                  // The peak of a transfer at 2 MB/s, measured by the engine.
                  test::within(std::chrono::seconds(3), [&] { return app.peakBps.load() >= 4'000'000; });
                  // The wait above only gives the samples time to arrive; this check decides, and
                  // prints the value reached.
                  EXPECT_GE(app.peakBps.load(), 4'000'000);
                  EXPECT_LE(app.peakBps.load(), 40'000'000);
                  {
                      std::lock_guard lk(app.mu);
                      // Only the app's flag changes while the engine still runs, so the zero rates
                      // below must come from the loop noticing the flag.
                      app.running = false;  // the engine stopped: the rates drop
                  }
                  test::within(std::chrono::seconds(3), [&] { return app.downBps.load() == 0 && app.upBps.load() == 0; });
                  EXPECT_EQ(app.downBps.load(), 0);
                  // The meter thread uses app and stop by reference, so it is stopped and joined
                  // before either goes away.
                  stop.request_stop();
                  meter.join();
                  unsetenv("SSL_CERT_FILE");
                  EXPECT_EQ(eng->proc->terminate(5), 0);
              }),
              0);
}

}  // namespace
}  // namespace velor
