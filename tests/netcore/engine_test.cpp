// The engine executable against its contract, each test in a namespace of its
// own so that the fixed ports of the documents are free.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/clock.h"
#include "common/text.h"
#include "tests/netcore/client.h"
#include "tests/support/testnode/testnode.h"

using namespace velor;
using namespace velor::test;

namespace {

// One value serves as the SOCKS password, the Basic proxy password and the bearer token of the
// control API. The tests also search the engine's output for it and expect no hit.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";

// State directory and document options for one engine run. Tests declare it ahead of the engine
// handle, so it is destroyed after that handle and the directory stays in place for as long as the
// handle lives.
struct Session {
    TempDir state;
    SessionOptions opt;
    Session() {
        writeFile(state / "foreign-vpn.json", foreignVpnFile());
        opt.stateDir = state.path();
        opt.secret = kSecret;
    }
};

// A one-request HTTP origin that remembers the request head it got.
struct Origin {
    // Written by the server's handler and read through head(), both under mu.
    std::string seen;
    std::mutex mu;
    // Declared last on purpose: members are built in order and destroyed in reverse, so mu and
    // seen exist before the handler can run and are still there while the server shuts down.
    LocalServer server;
    explicit Origin(int port)
        : server("127.0.0.1", port, [this](int fd) {
              std::string head;
              // Reads one byte at a time so that it stops exactly at the blank line. A peer that
              // closes early gives an empty read, and the handler returns without touching seen.
              while (head.find("\r\n\r\n") == std::string::npos) {
                  std::string c = recvN(fd, 1);
                  if (c.empty()) return;
                  head += c;
              }
              {
                  // The head is stored before the answer goes out, so a client that has received
                  // "ok" is sure to find its request in head(). The inner block frees the lock
                  // before the send.
                  std::lock_guard lk(mu);
                  seen = head;
              }
              // Content-Length 2 matches "ok", and closing afterwards lets a client that reads to
              // the end of the stream finish.
              sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          }) {}
    std::string head() {
        std::lock_guard lk(mu);
        return seen;
    }
};

// Builds the Base64 text of user:pass for a Basic header. bits tells how many bits wait beyond the
// next group of six, starting at -6 for none. "a:b" is 24 bits, which split into 24, 19, 41 and
// 34, giving "YTpi" with nothing left over.
std::string basic(const std::string& user, const std::string& pass) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + pass, out;
    int val = 0, bits = -6;
    for (unsigned char c : in) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out += t[(val >> bits) & 0x3F];
            bits -= 6;
        }
    }
    // Emits the 2 or 4 bits left after the last full group, filled up with zeros on the right. For
    // the input ":" the first group is 14 and the rest 32, so "Og" comes out and is padded to
    // "Og==".
    if (bits > -6) out += t[((val << 8) >> (bits + 8)) & 0x3F];
    while (out.size() % 4) out += '=';
    return out;
}

// The health probe as the user helper sends it: the target as a name, then GET /.
std::string probeThrough(int port, std::string* statusLine = nullptr) {
    Fd fd = dialTcp("127.0.0.1", port);
    // Failures come back as text rather than as assertions, so a caller can expect a refusal by
    // comparing with "reply 1".
    if (!fd) return "no connection";
    auto r = socksConnect(fd.fd, "velor", kSecret, "203.0.113.1", 80);
    if (r.reply != 0) return "reply " + std::to_string(r.reply);
    // Connection: close asks the far side to end the stream, which is what recvAll reads up to.
    sendAll(fd.fd, "GET / HTTP/1.1\r\nHost: 203.0.113.1\r\nConnection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    std::string all = recvAll(fd.fd);
    if (statusLine) *statusLine = all.substr(0, all.find("\r\n"));
    return all;
}

}  // namespace

// Takes the main entry through its three client protocols in turn, SOCKS5, HTTP CONNECT and
// absolute-URI HTTP, each with and without valid credentials. The targets are loopback servers in
// the same namespace, so an accepted request must really be carried to them.
TEST(EngineEntry, CredentialsAreRequiredAndDirectTrafficIsCarried) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  LocalServer echoServer("127.0.0.1", 9000, echo);
                  Origin origin(9080);
                  ASSERT_TRUE(echoServer.ok() && origin.server.ok());
                  Session s;
                  auto eng = startEngine(sessionDocument(s.opt), false, s.opt.enginePort);
                  // The engine handle is tested first because it may be empty; the message then
                  // falls back to an empty text instead of reading output through it.
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");

                  {
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      // 0xFF is the SOCKS5 answer that none of the offered methods is acceptable,
                      // so a client without credentials is turned away before it can name a
                      // target.
                      EXPECT_EQ(socksConnect(fd.fd, "", "", "127.0.0.1", 9000).method, 0xFF);
                  }
                  struct Cred {
                      std::string user, pass;
                      // Expected status of the SOCKS5 password exchange, where 0 means accepted.
                      // The rows cover a wrong password, a wrong user, the right password short of
                      // its first character, and the correct pair.
                      int auth;
                  } creds[] = {{"velor", "wrong", 1}, {"other", kSecret, 1}, {"velor", kSecret.substr(1), 1}, {"velor", kSecret, 0}};
                  for (const auto& c : creds) {
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      auto r = socksConnect(fd.fd, c.user, c.pass, "127.0.0.1", 9000, false);
                      // The failure message shows the length of the password, not its text.
                      EXPECT_EQ(r.auth, c.auth) << c.user << "/" << c.pass.size();
                      if (c.auth == 0) {
                          EXPECT_EQ(r.reply, 0);
                          // A reply of 0 only says that the connection was opened; the echoed
                          // bytes show that data flows both ways.
                          sendAll(fd.fd, "ping");
                          EXPECT_EQ(recvN(fd.fd, 4), "ping");
                      }
                  }
                  // The check entries ask for the same credentials.
                  {
                      // The target here does not matter: the password exchange fails before any
                      // request is sent.
                      Fd fd = dialTcp("127.0.0.1", 24110);
                      EXPECT_EQ(socksConnect(fd.fd, "velor", "nope", "203.0.113.1", 80).auth, 1);
                  }

                  // HTTP CONNECT.
                  for (bool withAuth : {false, true}) {
                      // A new connection for each round, so the refused attempt leaves nothing
                      // behind for the one with credentials.
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      std::string req = "CONNECT 127.0.0.1:9000 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n";
                      if (withAuth) req += "Proxy-Authorization: Basic " + basic("velor", kSecret) + "\r\n";
                      sendAll(fd.fd, req + "\r\n");
                      std::string line = recvLine(fd.fd);
                      // The spaces around the code tie the match to the status field, so the same
                      // digits inside another word do not count.
                      EXPECT_NE(line.find(withAuth ? " 200 " : " 407 "), std::string::npos) << line;
                      if (withAuth) {
                          // The remaining response headers have to be consumed first, otherwise
                          // recvN would take them for the first tunnelled bytes.
                          while (recvLine(fd.fd) != "\r\n") {
                          }
                          sendAll(fd.fd, "tunnel");
                          EXPECT_EQ(recvN(fd.fd, 6), "tunnel");
                      }
                  }
                  // Absolute-URI proxying: the origin sees an origin-form request without our credentials.
                  for (const std::string& pass : {std::string("bad"), kSecret}) {
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      sendAll(fd.fd, "GET http://127.0.0.1:9080/a/b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:9080\r\nProxy-Authorization: Basic " +
                                         basic("velor", pass) + "\r\nProxy-Connection: keep-alive\r\n\r\n");
                      // The origin closes after its answer, so reading to the end of the stream
                      // yields the complete response.
                      auto r = parseHttp(recvAll(fd.fd));
                      EXPECT_EQ(r.status, pass == kSecret ? 200 : 407);
                      if (pass == kSecret) {
                          EXPECT_EQ(r.body, "ok");
                      }
                  }
                  // The accepted request runs last in the loop, so this is the head it produced,
                  // already stored by the time its response arrived.
                  std::string head = origin.head();
                  EXPECT_TRUE(startsWith(head, "GET /a/b?q=1 HTTP/1.1\r\n")) << head;
                  // Searching the lowercased head for "proxy-" covers both Proxy-Authorization and
                  // Proxy-Connection, whatever their case.
                  EXPECT_EQ(lower(head).find("proxy-"), std::string::npos) << head;

                  // The engine is stopped before its output is searched, so lines written during
                  // shutdown are covered too.
                  EXPECT_EQ(eng->proc->terminate(5), 0);
                  EXPECT_EQ(eng->output().find(kSecret), std::string::npos) << eng->output();
              }),
              0);
}

// Starts the engine without the test relay and makes four attempts: three through ch0 and one
// through ch1. Each must fail towards its client and leave one error line, while two decoys stand
// where a direct connection would end up.
TEST(EngineRefusal, ChannelProtocolsAreRefusedPerConnectionNeverSentDirect) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  // Puts the channels' server address on this namespace's own loopback. Without it
                  // a direct attempt would fail for lack of a route and the decoy could not tell
                  // it from a refusal.
                  ASSERT_TRUE(addLoopbackAddress("198.51.100.20/32"));
                  // Whatever reaches these would mean a silent direct fallback.
                  LocalServer decoy("198.51.100.20", 443, echo);
                  // Stands at the loopback address and port where the health probe would land if
                  // its target were rewritten but dialled from this machine.
                  LocalServer decoyProbe("127.0.0.1", 40480, echo);
                  Session s;
                  // List order decides the tags: the first entry becomes ch0, logged as hysteria2,
                  // and the second ch1, logged as vless.
                  s.opt.channels = {TestChannel{"quic", "198.51.100.20", 443, "pw", {}}, TestChannel{"reality", "198.51.100.20", 443, "uuid", {}}};
                  auto eng = startEngine(sessionDocument(s.opt), false, s.opt.enginePort);
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");

                  {
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      // Reply 1 is the general SOCKS failure. The credentials were right, so the
                      // refusal comes from the outbound and not from the entry.
                      EXPECT_EQ(socksConnect(fd.fd, "velor", kSecret, "198.51.100.20", 443, false).reply, 1);
                  }
                  {
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      sendAll(fd.fd, "CONNECT 198.51.100.20:443 HTTP/1.1\r\nProxy-Authorization: Basic " + basic("velor", kSecret) + "\r\n\r\n");
                      // The same refusal as an HTTP client sees it: a 502, as opposed to the 407
                      // for missing credentials.
                      EXPECT_NE(recvLine(fd.fd).find(" 502 "), std::string::npos);
                  }
                  EXPECT_EQ(probeThrough(24110), "reply 1");
                  // The switch has to succeed before the next probe, since it decides whether that
                  // probe is counted against ch1 or ch0 below.
                  ASSERT_EQ(httpCall(s.opt.trafficPort, "PUT", "/proxies/net", kSecret, R"({"name":"ch1"})").status, 204);
                  EXPECT_EQ(probeThrough(s.opt.enginePort), "reply 1");

                  EXPECT_EQ(decoy.accepted(), 0);
                  EXPECT_EQ(decoyProbe.accepted(), 0);
                  EXPECT_EQ(eng->proc->terminate(5), 0);
                  std::string out = eng->output();
                  // One error per attempt: SOCKS, CONNECT and the probe on 24110 give three for
                  // ch0, and the probe after the switch gives one for ch1. Adding an attempt above
                  // changes these counts.
                  EXPECT_EQ(countLines(out, "ERROR"), 4) << out;
                  EXPECT_EQ(countLines(out, "outbound ch0 (hysteria2) refused the connection"), 3) << out;
                  EXPECT_EQ(countLines(out, "outbound ch1 (vless) refused the connection"), 1) << out;
                  EXPECT_EQ(countLines(out, "REALITY"), 1) << out;
                  EXPECT_EQ(countLines(out, "tun device"), 1) << out;
                  EXPECT_EQ(countLines(out, "system traffic is not carried"), 1) << out;
                  EXPECT_EQ(countLines(out, "remote rule sets are never downloaded"), 2) << out;
                  // The engine was started with the relay off, so its output must not mention the
                  // relay at all.
                  EXPECT_EQ(out.find("test relay"), std::string::npos) << out;
                  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
              }),
              0);
}

// Sends a table of requests to the control API and compares status codes, then reads the selector
// back. The refused PUTs without a valid secret carry a body that would otherwise be accepted, so
// their 401 can only come from the bearer check.
TEST(EngineApi, SecretBodiesAndMembers) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  Session s;
                  // Two default channels make ch0 and ch1, so ch1 is a valid switch target and ch7
                  // is not.
                  s.opt.channels = {TestChannel{}, TestChannel{}};
                  auto eng = startEngine(sessionDocument(s.opt), false, s.opt.enginePort);
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");
                  int api = s.opt.trafficPort;
                  // Rows run in order. A bad secret gives 401, a body that is not an object with a
                  // string name gives 400, and an unknown path, selector or member gives 404.
                  // "direct" is neither a member of net nor a selector itself. The one valid
                  // switch comes last, so the read after the loop sees its effect.
                  struct Case {
                      std::string method, path, bearer, body;
                      int status;
                  } cases[] = {
                      {"GET", "/traffic", "", "", 401},
                      {"GET", "/traffic", "wrong", "", 401},
                      {"PUT", "/proxies/net", "", R"({"name":"ch1"})", 401},
                      {"PUT", "/proxies/net", kSecret + "x", R"({"name":"ch1"})", 401},
                      {"PUT", "/proxies/net", kSecret, "not json", 400},
                      {"PUT", "/proxies/net", kSecret, R"({"name":1})", 400},
                      {"PUT", "/proxies/net", kSecret, R"(["ch1"])", 400},
                      {"PUT", "/proxies/net", kSecret, R"({"name":"direct"})", 404},
                      {"PUT", "/proxies/net", kSecret, R"({"name":"ch7"})", 404},
                      {"PUT", "/proxies/nope", kSecret, R"({"name":"ch1"})", 404},
                      {"PUT", "/proxies/direct", kSecret, R"({"name":"ch1"})", 404},
                      {"GET", "/nothing", kSecret, "", 404},
                      {"PUT", "/proxies/net", kSecret, R"({"name":"ch1"})", 204},
                  };
                  for (const auto& c : cases)
                      EXPECT_EQ(httpCall(api, c.method, c.path, c.bearer, c.body).status, c.status) << c.method << " " << c.path << " " << c.body;
                  // The 204 only acknowledges the request; reading the selector shows that the
                  // choice really moved to ch1.
                  auto now = httpCall(api, "GET", "/proxies/net", kSecret);
                  EXPECT_EQ(json::parse(now.body, nullptr, false).value("now", ""), "ch1") << now.body;
                  EXPECT_EQ(eng->proc->terminate(5), 0);
              }),
              0);
}

// Starts a series of engines on one state directory, so each run sees the cache file the earlier
// ones left. The order of the steps matters: no file at first, then a kept switch to ch1, then the
// cases in which that choice must not be used.
TEST(EngineCache, ASwitchOutlivesTheEngineWhileItsSelectorHoldsTheMember) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  Session s;
                  s.opt.channels = {TestChannel{}, TestChannel{}};
                  const std::string cache = s.state / "cache.db";
                  // The selector's choice as a fresh engine on doc reports it, and the first line of its output about it.
                  auto startsOn = [&](const json& doc, std::string* line) {
                      // An engine that does not come up yields "no engine", which matches no
                      // expected tag, so the comparison at the caller fails.
                      auto eng = startEngine(doc, false, s.opt.enginePort);
                      if (!eng || !waitPort(s.opt.enginePort, 100)) return std::string("no engine");
                      std::string now =
                          json::parse(httpCall(s.opt.trafficPort, "GET", "/proxies/net", kSecret).body, nullptr, false).value("now", "");
                      std::string out = eng->output();
                      size_t at = out.find("selector net starts on");
                      // Cuts the text from "selector" up to the line end, dropping whatever the
                      // log puts in front, so callers can compare the whole sentence. Without such
                      // a line the result is empty.
                      if (line) *line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
                      // The engine has to be gone before returning, because the next start uses
                      // the same ports and the same cache file.
                      EXPECT_EQ(eng->proc->terminate(5), 0);
                      return now;
                  };
                  std::string line;
                  EXPECT_EQ(startsOn(sessionDocument(s.opt), &line), "ch0");
                  EXPECT_EQ(line, "selector net starts on ch0");
                  EXPECT_FALSE(std::filesystem::exists(cache)) << "nothing switched, nothing kept";

                  {
                      // A run of its own that switches and then stops, so the choice can reach the
                      // next engine only through the file.
                      auto eng = startEngine(sessionDocument(s.opt), false, s.opt.enginePort);
                      ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");
                      ASSERT_EQ(httpCall(s.opt.trafficPort, "PUT", "/proxies/net", kSecret, R"({"name":"ch1"})").status, 204);
                      EXPECT_EQ(eng->proc->terminate(5), 0);
                  }
                  struct stat st{};
                  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
                  // The mask removes the file type bits; what remains must be read and write for
                  // the owner and nothing for anyone else.
                  EXPECT_EQ(st.st_mode & 0777, 0600u);

                  // The kept choice wins over the default at the next start.
                  EXPECT_EQ(startsOn(sessionDocument(s.opt), &line), "ch1");
                  EXPECT_EQ(line, "selector net starts on ch1, restored from the cache file over its default ch0");
                  // Not once the selector no longer holds it.
                  SessionOptions one = s.opt;
                  // With a single channel net holds only ch0, so a kept ch1 names no member and
                  // the default applies.
                  one.channels = {TestChannel{}};
                  EXPECT_EQ(startsOn(sessionDocument(one), nullptr), "ch0");
                  // Nor without the cache file in the document.
                  json off = sessionDocument(s.opt);
                  // Same channels and same directory, with only the cache switched off in the
                  // document.
                  off["experimental"]["cache_file"]["enabled"] = false;
                  EXPECT_EQ(startsOn(off, nullptr), "ch0");
                  // A file this engine did not write counts as empty.
                  for (const std::string& junk : {std::string("\x00\x01bolt"), std::string("{\"selected\":[\"ch1\"]}"),
                                                  std::string(100000, '{')}) {
                      // Overwrites the file before each start. The engine must still come up and
                      // use its default: a crash would show as "no engine", and a choice read from
                      // the junk would show as ch1. The failure message is cut to 20 characters
                      // because one of the inputs is 100000 long.
                      writeFile(cache, junk);
                      EXPECT_EQ(startsOn(sessionDocument(s.opt), nullptr), "ch0") << junk.substr(0, 20);
                  }
              }),
              0);
}

// Opens the traffic stream first, then pushes a known number of bytes through an echo connection
// and adds up the reports until both directions are accounted for.
TEST(EngineTraffic, StreamCountsTheBytesCarried) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  LocalServer echoServer("127.0.0.1", 9000, echo);
                  Session s;
                  auto eng = startEngine(sessionDocument(s.opt), false, s.opt.enginePort);
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");
                  Fd stream = dialTcp("127.0.0.1", s.opt.trafficPort, 4000);
                  sendAll(stream.fd, "GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
                  std::string head;
                  // Reading byte by byte leaves the first chunk untouched for the line reads
                  // further down. The assertion on an empty read ends the test if the engine
                  // closes early.
                  while (head.find("\r\n\r\n") == std::string::npos) {
                      std::string c = recvN(stream.fd, 1);
                      ASSERT_FALSE(c.empty());
                      head += c;
                  }
                  EXPECT_TRUE(startsWith(head, "HTTP/1.1 200")) << head;

                  const size_t size = 300000;
                  {
                      Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                      ASSERT_EQ(socksConnect(fd.fd, "velor", kSecret, "127.0.0.1", 9000).reply, 0);
                      // Sending runs on a thread of its own while this one reads. If everything
                      // were sent first, the echoed bytes could fill the socket buffers until both
                      // sides wait on each other.
                      std::thread writer([&] { sendAll(fd.fd, std::string(size, 'x')); });
                      EXPECT_EQ(recvN(fd.fd, size).size(), size);
                      // Joined inside the block, since the thread uses fd, which closes at the end
                      // of it.
                      writer.join();
                  }
                  // Every line is one JSON object; together they account for every byte.
                  uint64_t up = 0, down = 0;
                  // "down" comes before "up" in the report, so group 1 is the downstream count and
                  // group 2 the upstream one.
                  std::regex line(R"(\{"down":(\d+),"up":(\d+)\})");
                  std::string buf;
                  int lines = 0;
                  // Reads at most five reports and stops as soon as both totals are reached, so
                  // missing bytes end in a failed comparison rather than an endless wait.
                  for (int i = 0; i < 5 && (up < size || down < size); ++i) {
                      std::string l = recvLine(stream.fd);  // chunk size
                      // The JSON text carries its own line end inside the chunk, so each report
                      // takes three line reads: size, body, and the line break that closes the
                      // chunk.
                      std::string body = recvLine(stream.fd);
                      recvLine(stream.fd);  // chunk end
                      std::smatch m;
                      ASSERT_TRUE(std::regex_search(body, m, line)) << l << body;
                      // The reports are added, which is right only because each one counts the
                      // bytes since the last and not a running total.
                      down += std::stoull(m[1]);
                      up += std::stoull(m[2]);
                      ++lines;
                  }
                  // Exact equality also means that neither the SOCKS handshake nor the traffic
                  // stream itself is counted.
                  EXPECT_EQ(up, size);
                  EXPECT_EQ(down, size);
                  EXPECT_GE(lines, 1);
                  EXPECT_EQ(eng->proc->terminate(5), 0);
              }),
              0);
}

// Stops the engine while one carried connection and one traffic stream are open, the two things
// that could keep it waiting, and checks exit code, time and sockets.
TEST(EngineStop, SigtermClosesEverythingAndExitsZero) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  LocalServer echoServer("127.0.0.1", 9000, echo);
                  Session s;
                  auto eng = startEngine(sessionDocument(s.opt), false, s.opt.enginePort);
                  ASSERT_TRUE(eng && waitPort(s.opt.enginePort, 100)) << (eng ? eng->output() : "");
                  Fd fd = dialTcp("127.0.0.1", s.opt.enginePort);
                  ASSERT_EQ(socksConnect(fd.fd, "velor", kSecret, "127.0.0.1", 9000).reply, 0);
                  Fd stream = dialTcp("127.0.0.1", s.opt.trafficPort);
                  sendAll(stream.fd, "GET /traffic HTTP/1.1\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
                  // Waiting for the status line makes sure the stream is being served before the
                  // signal is sent.
                  EXPECT_TRUE(startsWith(recvLine(stream.fd), "HTTP/1.1 200"));
                  auto started = steadyNow();
                  // The limit given here is wider than the two seconds checked next, so a slow but
                  // orderly stop shows up as a measured time.
                  EXPECT_EQ(eng->proc->terminate(10), 0);
                  EXPECT_LT(steadyNow() - started, std::chrono::seconds(2));
                  EXPECT_TRUE(closedWithin(fd.fd, 1000));
                  EXPECT_FALSE(waitPort(s.opt.enginePort, 0));
              }),
              0);
}

// Applies one fault at a time to a valid document and expects exit code 1 and a single line of
// output naming that fault.
TEST(EngineStart, FaultyDocumentsFailBeforeAnyPortOpens) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(runInNetns([] {
                  Session s;
                  struct Case {
                      const char* name;
                      // Changes a fresh copy of the valid document, so the faults do not add up
                      // from case to case.
                      std::function<void(json&)> edit;
                      const char* want;
                  } cases[] = {
                      {"unknown type", [](json& d) { d["outbounds"][0]["type"] = "wireguard"; }, "unknown outbound type"},
                      {"no port", [](json& d) { d["outbounds"][0].erase("server_port"); }, "neither server_port nor server_ports"},
                      {"default outside", [](json& d) { d["outbounds"][1]["default"] = "direct"; }, "not a member"},
                      {"unknown tag", [](json& d) { d["route"]["rules"][0]["outbound"] = "ch3"; }, "unknown outbound \"ch3\""},
                      {"lone hop port", [](json& d) {
                           d["outbounds"][0].erase("server_port");
                           // A single port is not accepted as a range; the next case has the valid
                           // form 20000:30000. The interval is valid here, so the range is the
                           // only fault, and in the next case it is the other way round.
                           d["outbounds"][0]["server_ports"] = {"443"};
                           d["outbounds"][0]["hop_interval"] = "30s";
                       }, "not a port range low:high: 443"},
                      {"empty hop interval", [](json& d) {
                           d["outbounds"][0].erase("server_port");
                           d["outbounds"][0]["server_ports"] = {"20000:30000"};
                           d["outbounds"][0]["hop_interval"] = "";
                       }, "hop_interval: empty duration"},
                      {"placeholder certificate", [](json& d) {
                           // The PEM markers are present but do not enclose a certificate, so a
                           // check for the markers alone would not catch it.
                           d["outbounds"][0]["tls"]["certificate"] = {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};
                       }, "tls.certificate: not a PEM certificate"},
                      {"taken port", [](json&) {}, "listen 127.0.0.1:24090"},
                  };
                  // Holds the API port during every case, not just the last. The faulty documents
                  // must still report their own fault, which shows that a document is checked
                  // before its ports are opened. The unedited one gets as far as listening and
                  // fails there.
                  LocalServer squatter("127.0.0.1", s.opt.trafficPort, echo);
                  for (const auto& c : cases) {
                      json d = sessionDocument(s.opt);
                      c.edit(d);
                      // Passes 0 instead of the engine port, as this engine is expected to exit
                      // and not to listen.
                      auto eng = startEngine(d, false, 0);
                      ASSERT_TRUE(eng) << c.name;
                      EXPECT_EQ(eng->proc->wait(5), 1) << c.name;
                      std::string out = eng->output();
                      // An empty needle is found in every line, so this counts all output: one
                      // line, without follow-up errors.
                      EXPECT_EQ(countLines(out, ""), 1) << c.name << ": " << out;
                      EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ": " << out;
                      EXPECT_FALSE(waitPort(s.opt.enginePort, 0)) << c.name;
                  }
              }),
              0);
}

// Runs the executable directly, without a namespace, once with and once without the relay
// variable.
TEST(EngineVersion, FirstLineAndTheTestRelayNotice) {
    test::TempDir dir;
    for (bool relay : {false, true}) {
        std::map<std::string, std::string> env;
        // The variable is set only in the round that expects the notice; the other round gets an
        // empty map.
        if (relay) env["NETCORE_TEST_RELAY"] = "1";
        auto p = Spawned::start({binDir() + "/netcore", "version"}, env, dir / "out.txt");
        ASSERT_TRUE(p);
        ASSERT_EQ((*p)->wait(5), 0);
        std::string out = (*p)->output();
        std::string first = out.substr(0, out.find('\n'));
        EXPECT_TRUE(startsWith(first, "netcore 0.")) << first;
        // Comparing with relay checks both directions: the notice must be there when the variable
        // is set and absent when it is not.
        EXPECT_EQ(first.find("test relay on") != std::string::npos, relay) << first;
    }
    auto p = Spawned::start({binDir() + "/netcore", "start"}, {}, dir / "out.txt");
    ASSERT_TRUE(p);
    // A start without a document is a usage error with code 2, distinct from code 1 for a faulty
    // document.
    EXPECT_EQ((*p)->wait(5), 2);
}
