// Channels carried for real through the test relay to test nodes that live in
// namespaces of their own, joined to the engine's by veth pairs.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/text.h"
#include "netcore/relay.h"
#include "tests/netcore/client.h"
#include "tests/support/testnode/testnode.h"

using namespace velor;
using namespace velor::test;

namespace {

// Authenticates towards the engine only; the channels carry separate credentials for the nodes.
// None of them may appear in the engine's output.
const std::string kRelaySecret = "fedcba9876543210fedcba9876543210fedcba9876543210";

// State directory and options for one engine. A test may hold several at once, but engines that
// run side by side need different ports in opt.
struct RelaySession {
    TempDir state;
    SessionOptions opt;
    RelaySession() {
        writeFile(state / "foreign-vpn.json", foreignVpnFile());
        opt.stateDir = state.path();
        opt.secret = kRelaySecret;
    }
};

// A node on a far host: its own loopback, its own probe answer and echo service.
std::unique_ptr<FarHost> farNode(const std::string& local, const std::string& localAddr, const std::string& remoteAddr, TestNodeOptions o) {
    FarHostOptions h;
    h.localInterface = local;
    h.localAddress = localAddr;
    // The far end can have the same name for every host because each lives in a namespace of its
    // own; only the local interface names have to differ.
    h.remoteInterface = "far0";
    h.remoteAddress = remoteAddr;
    // The options are captured by value, so the host's body does not depend on the parameter of
    // this function, which is gone once farNode returns.
    auto host = FarHost::start(h, [o] {
        auto node = TestNode::start(o);
        if (!node) {
            // A node that fails to start is only printed here and the body ends; the test notices
            // when its connections go unanswered.
            std::fprintf(stderr, "node: %s\n", node.error().message.c_str());
            return;
        }
        // Keeps the node alive: it is a local of this body and would be destroyed on return.
        waitForStop();
    });
    if (!host) {
        // Records the failure and hands back null, so callers have to check the pointer before
        // they go on.
        ADD_FAILURE() << host.error().message;
        return nullptr;
    }
    return std::move(*host);
}

TestNodeOptions nodeOptions(const std::string& name, const std::string& cred) {
    TestNodeOptions o;
    o.name = name;
    o.credentials = {cred};
    o.echoPorts = {7000};
    // A public-looking destination that the node serves from its own loopback.
    o.redirects["198.51.100.99:7000"] = "127.0.0.1:7000";
    return o;
}

std::string probeNode(int port) {
    Fd fd = dialTcp("127.0.0.1", port);
    if (!fd) return "no connection";
    auto r = socksConnect(fd.fd, "velor", kRelaySecret, "203.0.113.1", 80);
    if (r.reply != 0) return "reply " + std::to_string(r.reply);
    sendAll(fd.fd, "GET / HTTP/1.1\r\nHost: 203.0.113.1\r\nConnection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    std::string all = recvAll(fd.fd);
    // Anything but a 204 is returned as text with its status line, so a failed comparison shows
    // what answered instead.
    if (all.find(" 204 ") == std::string::npos) return "status " + all.substr(0, all.find("\r\n"));
    auto at = all.find("X-Node: ");
    // Cuts the value out of the X-Node header: 8 is the length of "X-Node: ". With "X-Node: one"
    // at offset p the line ends at p + 11, which leaves 11 - 8 = 3 characters.
    return at == std::string::npos ? "anonymous" : all.substr(at + 8, all.find("\r\n", at) - at - 8);
}

// A connection through the main entry to the nodes' echo service; returns the node's name.
std::string openEcho(Fd& fd, int port) {
    // The socket goes to the caller, who keeps it open to see later whether a switch closes it.
    fd = dialTcp("127.0.0.1", port);
    if (!fd) return "no connection";
    auto r = socksConnect(fd.fd, "velor", kRelaySecret, "198.51.100.99", 7000, false);
    if (r.reply != 0) return "reply " + std::to_string(r.reply);
    // The echo service first sends a line with the node's name. Reading it here leaves the
    // connection at the start of the plain echo.
    return trimSpace(recvLine(fd.fd));
}

}  // namespace

// Fixes the byte layout of the relay request and the meaning of used, which tells an incomplete
// request (0) from a malformed one (above 0).
TEST(RelayFraming, RequestRoundTripAndLimits) {
    using namespace velor::netcore;
    auto bytes = encodeRelayRequest({"pw", "127.0.0.1", 40480});
    ASSERT_TRUE(bytes);
    // Four bytes of magic, a two-byte credential length, the credential, a one-byte host length,
    // the host, and the port with its high byte first: 0x9E20 is 40480. The length, 20 in all, is
    // given explicitly because the text contains a zero byte. The literal is split after \x09,
    // since the digits of the address would otherwise extend the escape.
    EXPECT_EQ(*bytes, std::string("NCR1\x00\x02pw\x09" "127.0.0.1\x9e\x20", 4 + 2 + 2 + 1 + 9 + 2));
    // Tries each proper prefix, from 0 to 19 bytes. used starts at 99 to show that the decoder
    // itself sets it to 0.
    for (size_t cut = 0; cut < bytes->size(); ++cut) {
        size_t used = 99;
        EXPECT_FALSE(decodeRelayRequest(bytes->substr(0, cut), used));
        EXPECT_EQ(used, 0u) << cut;
    }
    size_t used = 0;
    // Bytes behind the request are left alone: used stops at the end of the request, so the caller
    // can pass the rest on as payload.
    auto back = decodeRelayRequest(*bytes + "tail", used);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->credential, "pw");
    EXPECT_EQ(back->host, "127.0.0.1");
    EXPECT_EQ(back->port, 40480);
    EXPECT_EQ(used, bytes->size());
    EXPECT_FALSE(decodeRelayRequest("GET / HTTP/1.1", used));
    // Wrong magic can never become valid with more input, and the non-zero value tells the reader
    // not to wait for any.
    EXPECT_GT(used, 0u);
    // The host length is a single byte, so 255 is the longest that fits and 256 has to be refused,
    // as is an empty host.
    EXPECT_FALSE(encodeRelayRequest({"pw", std::string(256, 'h'), 1}));
    EXPECT_FALSE(encodeRelayRequest({"pw", "", 1}));
}

// Two nodes with different names stand behind ch0 and ch1, so each answer tells which channel
// carried it. A connection is opened before the switch and another after it, and both are watched
// for closing.
TEST(RelaySelector, SwitchClosesOldConnectionsAndCheckEntriesKeepTheirChannel) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  // Each node gets a network and a credential of its own, so traffic on the wrong
                  // channel cannot reach the other node by accident.
                  auto one = farNode("up0", "198.51.100.1/24", "198.51.100.7/24", nodeOptions("one", "pw-one"));
                  auto two = farNode("up1", "198.51.101.1/24", "198.51.101.7/24", nodeOptions("two", "uuid-two"));
                  ASSERT_TRUE(one && two);
                  // On this machine's own loopback: a wrong override would land here.
                  LocalServer decoyProbe("127.0.0.1", 40480, [](int fd) { sendAll(fd, "HTTP/1.1 500 decoy\r\n\r\n"); });
                  RelaySession s;
                  s.opt.channels = {TestChannel{"quic", "198.51.100.7", 443, "pw-one", {}}, TestChannel{"tls", "198.51.101.7", 443, "uuid-two", {}}};
                  auto eng = startEngine(sessionDocument(s.opt), true, s.opt.enginePort);
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");

                  EXPECT_EQ(probeNode(s.opt.enginePort), "one");
                  Fd first;
                  ASSERT_EQ(openEcho(first, s.opt.enginePort), "one");
                  // Shows that the connection works before the switch, so its closing afterwards
                  // can be put down to the switch.
                  sendAll(first.fd, "still here");
                  EXPECT_EQ(recvN(first.fd, 10), "still here");
                  // A connection of a check entry is not the selector's: it must survive the switch.
                  Fd check = dialTcp("127.0.0.1", 24110);
                  // Only the tunnel is opened and no request is sent, so the node has nothing to
                  // answer and no reason to end it.
                  ASSERT_EQ(socksConnect(check.fd, "velor", kRelaySecret, "203.0.113.1", 80).reply, 0);

                  ASSERT_EQ(httpCall(s.opt.trafficPort, "PUT", "/proxies/net", kRelaySecret, R"({"name":"ch1"})").status, 204);
                  // The switch must close connections of the old member; a client then reconnects
                  // and gets the new one.
                  EXPECT_TRUE(closedWithin(first.fd, 2000));
                  EXPECT_FALSE(closedWithin(check.fd, 200));
                  Fd second;
                  EXPECT_EQ(openEcho(second, s.opt.enginePort), "two");
                  EXPECT_EQ(probeNode(s.opt.enginePort), "two");
                  // Check entries go through their own channel whatever the selector holds.
                  EXPECT_EQ(probeNode(24110), "one");
                  EXPECT_EQ(probeNode(24111), "two");
                  // Switching to the member in force keeps its connections.
                  ASSERT_EQ(httpCall(s.opt.trafficPort, "PUT", "/proxies/net", kRelaySecret, R"({"name":"ch1"})").status, 204);
                  // The repeated PUT is accepted with 204 as well, but must have no effect on
                  // running connections.
                  EXPECT_FALSE(closedWithin(second.fd, 200));
                  EXPECT_EQ(decoyProbe.accepted(), 0);

                  EXPECT_EQ(eng->proc->terminate(5), 0);
                  std::string out = eng->output();
                  EXPECT_EQ(countLines(out, "test relay is ON"), 1) << out;
                  // Several connections went through this channel, yet the warning may appear only
                  // once.
                  EXPECT_EQ(countLines(out, "TEST RELAY over plain TCP to 198.51.100.7:443"), 1) << out;
                  EXPECT_EQ(out.find("pw-one"), std::string::npos) << out;
                  EXPECT_EQ(out.find("uuid-two"), std::string::npos) << out;
                  EXPECT_EQ(out.find(kRelaySecret), std::string::npos) << out;
              }),
              0);
}

// Runs the node as a separate executable and sends three kinds of engine document through it: the
// session, the private API and the archive. It ends with a credential the node does not know.
TEST(RelayEndToEnd, MixedEntryThroughAChannelToTheNodesLoopback) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  // The node runs as its own executable on the far host.
                  FarHostOptions h;
                  auto host = FarHost::start(h, [] {
                      std::string bin = binDir() + "/testnode";
                      // execl replaces this process and returns only on failure. The list must end
                      // in a null of pointer type, because a variadic call does not convert a bare
                      // one.
                      execl(bin.c_str(), bin.c_str(), "--relay", "0.0.0.0:443", "--credential", "node-password", "--name", "edge", "--echo",
                            "40482", "--redirect", "cdn.example:443=127.0.0.1:40482", static_cast<char*>(nullptr));
                      // Reached only if the executable could not be started. _exit leaves without
                      // running the exit handlers inherited from the test process.
                      _exit(127);
                  });
                  ASSERT_TRUE(host) << host.error().message;
                  // The node starts on its own time, so the test waits for its relay port before
                  // any engine uses it.
                  ASSERT_TRUE(waitPort(443, 8000, "198.51.100.7"));
                  RelaySession s;
                  s.opt.uplink = "up0";
                  auto eng = startEngine(sessionDocument(s.opt), true, s.opt.enginePort);
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");

                  // The health probe, as the user helper sends it, answered on the node's loopback.
                  EXPECT_EQ(probeNode(s.opt.enginePort), "edge");
                  EXPECT_EQ(probeNode(24110), "edge");

                  // The private API document: SOCKS entry, one rule to the node's loopback API port.
                  json api = apiDocument(TestChannel{}, 30500, kRelaySecret, "up0");
                  // Runs beside the session engine, which is still up, hence a port of its own.
                  auto apiEng = startEngine(api, true, 30500);
                  ASSERT_TRUE(apiEng && waitPort(30500, 100)) << (apiEng ? apiEng->output() : "");
                  {
                      Fd fd = dialTcp("127.0.0.1", 30500);
                      ASSERT_EQ(socksConnect(fd.fd, "velor", kRelaySecret, "127.0.0.1", 40482, false).reply, 0);
                      EXPECT_EQ(recvLine(fd.fd), "edge\n");
                      std::string bulk(1 << 20, 'b');
                      // One MiB is more than the socket buffers can be relied on to hold, so
                      // sending and receiving have to run at the same time.
                      std::thread writer([&] { sendAll(fd.fd, bulk); });
                      EXPECT_EQ(recvN(fd.fd, bulk.size()), bulk);
                      writer.join();
                  }
                  {
                      // Anything else is blocked: SOCKS reply 2.
                      Fd fd = dialTcp("127.0.0.1", 30500);
                      // The host is the same as in the allowed request and only the port differs,
                      // so the rule has to compare the port too.
                      EXPECT_EQ(socksConnect(fd.fd, "velor", kRelaySecret, "127.0.0.1", 40480, false).reply, 2);
                  }
                  EXPECT_EQ(apiEng->proc->terminate(5), 0);

                  // The archive document: the host name travels to the node unresolved.
                  auto arcEng = startEngine(archiveDocument(TestChannel{}, 30501, kRelaySecret, "up0", "cdn.example"), true, 30501);
                  ASSERT_TRUE(arcEng && waitPort(30501, 100)) << (arcEng ? arcEng->output() : "");
                  {
                      Fd fd = dialTcp("127.0.0.1", 30501);
                      // The name is known only to the node, through the --redirect given at its
                      // start, so a lookup on the engine's side would find nothing.
                      ASSERT_EQ(socksConnect(fd.fd, "velor", kRelaySecret, "cdn.example", 443).reply, 0);
                      EXPECT_EQ(recvLine(fd.fd), "edge\n");
                  }
                  EXPECT_EQ(arcEng->proc->terminate(5), 0);

                  // A channel whose credential the node does not know is refused, not carried.
                  RelaySession bad;
                  bad.opt.enginePort = 24081;
                  bad.opt.trafficPort = 24091;
                  bad.opt.channels = {TestChannel{"quic", "198.51.100.7", 443, "stolen", {}}};
                  // The first engine is stopped before the next one starts, so any port that both
                  // documents use is free again.
                  EXPECT_EQ(eng->proc->terminate(5), 0);
                  auto badEng = startEngine(sessionDocument(bad.opt), true, bad.opt.enginePort);
                  ASSERT_TRUE(badEng && waitPort(bad.opt.enginePort, 100)) << (badEng ? badEng->output() : "");
                  // The engine itself starts normally; the unknown credential shows only when a
                  // connection needs the channel.
                  EXPECT_EQ(probeNode(bad.opt.enginePort), "reply 1");
                  EXPECT_EQ(badEng->proc->terminate(5), 0);
                  EXPECT_EQ(countLines(badEng->output(), "node refused the credential"), 1) << badEng->output();
              }),
              0);
}

// Checks the uplink outbound with a device that exists and with one that does not, each time with
// the target given as an address and as a name. The far host runs a plain echo server on port 25
// and no node, so an answer cannot have come through a channel.
TEST(RelayUplink, BindInterfaceAndTheDocumentsResolver) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  FarHostOptions h;
                  auto host = FarHost::start(h, [] {
                      LocalServer mail("198.51.100.7", 25, echo);
                      waitForStop();
                  });
                  ASSERT_TRUE(host) << host.error().message;
                  ASSERT_TRUE(waitPort(25, 8000, "198.51.100.7"));
                  // Serves one name only. The test can take port 53 because it runs in a namespace
                  // of its own.
                  auto dns = TestDns::start("127.0.0.53", 53, {{"mail.lan.test", "198.51.100.7"}});
                  ASSERT_TRUE(dns) << dns.error().message;
                  // A missing device does not keep the engine from starting: the failure shows per
                  // connection, as reply 1.
                  for (std::string uplink : {"up0", "nosuch0"}) {
                      RelaySession s;
                      s.opt.uplink = uplink;
                      s.opt.channels = {TestChannel{"quic", "198.51.100.7", 443, "x", {}}};
                      auto eng = startEngine(sessionDocument(s.opt), true, s.opt.enginePort);
                      ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");
                      for (std::string target : {"198.51.100.7", "mail.lan.test"}) {
                          Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                          // Port 25 leaves through the uplink outbound, bound to the uplink device.
                          auto r = socksConnect(fd.fd, "velor", kRelaySecret, target, 25);
                          if (uplink == "up0") {
                              ASSERT_EQ(r.reply, 0) << target;
                              sendAll(fd.fd, "HELO");
                              EXPECT_EQ(recvN(fd.fd, 4), "HELO");
                          } else {
                              EXPECT_EQ(r.reply, 1) << target;
                          }
                      }
                      {
                          Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                          // A name the resolver does not know gives reply 4, host unreachable,
                          // with either uplink, and so stays distinct from the failed bind.
                          EXPECT_EQ(socksConnect(fd.fd, "velor", kRelaySecret, "unknown.lan.test", 25).reply, 4);
                      }
                      EXPECT_EQ(eng->proc->terminate(5), 0);
                  }
                  // A lower bound only, since the number of queries per lookup is not fixed; it
                  // shows that names went to this resolver.
                  EXPECT_GE((*dns)->queries(), 2u);
              }),
              0);
}
