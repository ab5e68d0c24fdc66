// The control-socket client against a scripted peer on a real Unix socket,
// and against the real user helper in a simulated root.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/client/helper_socket.h"
#include "app/client/status.h"
#include "tests/support/fake_control.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"

namespace velor::app {
namespace {

using namespace std::chrono_literals;
using test::FakeControlSocket;
using test::FakeStep;
using test::httpReply;

// Sends requests over Unix sockets through HelperSocket and checks the replies, the bytes sent and
// the time taken. FakeControlSocket plays the server on a temporary path: a test hands it scripted
// steps, and it counts connections and logs the requests it read. roundTripAt blocks and gives a
// reply or nothing, without a reason; sendAt runs the exchange on another thread and passes the
// same result to a callback. The last test starts the helper program in a simulated root and uses
// the default path instead. R is shorthand for the commonest step, replying with the given bytes.
FakeStep R(std::string bytes) { return FakeStep::replying(std::move(bytes)); }

// The whole request expected for a GET without a body, with Content-Length present even at 0. It
// is compared in full, so a header added or moved in the client has to be changed here too.
constexpr const char* kGetStatus =
    "GET /status HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";

// Uses the steady clock, so setting the system time during a run does not distort the result.
double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(HelperSocket, ServerBehaviours) {
    test::TempDir dir;
    std::string sock = dir / "c.sock";
    std::string big(100000, 'x');
    std::string trickledBody(2000, 'b');
    // none: no reply may come back. exact: the body must match completely. prefix: the timeout cut
    // the body short, and what did arrive must be a true beginning of it.
    enum Want { none, exact, prefix };
    struct Case {
        const char* name;
        FakeStep step;
        // In seconds, for the exchange as a whole. What has arrived when it ends decides the
        // result: with a complete head the reply counts, with the body received so far, and
        // without one there is nothing. So the peer that keeps the connection open still yields
        // 200 and "ok" after its 1 second.
        double timeout;
        Want want;
        int64_t status;
        std::string body;  // the whole body (exact) or what it must start with (prefix)
        // A limit on real time, above the timeout where that is expected to run out. A peer
        // holding on for 20 seconds must not keep the client past it.
        double maxSeconds;
    } cases[] = {
        {"reason phrase", R(httpReply(200, "ok")), 5, exact, 200, "ok", 4},
        {"204 without a body", R(httpReply(204, "", "No Content")), 5, exact, 204, "", 4},
        {"error status keeps its body", R(httpReply(409, "канал не подключён\n", "Conflict")), 5, exact, 409,
         "канал не подключён\n", 4},
        {"body past the read buffer", R(httpReply(200, big)), 5, exact, 200, big, 4},
        {"Content-Length is not used", R("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nlonger"), 5, exact, 200,
         "longer", 4},
        {"code without reason, more header lines", R("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"), 5, none, 0,
         "", 4},
        {"code without reason ending the head", R("HTTP/1.1 200\r\n\r\nok"), 5, exact, 200, "ok", 4},
        {"keeps the connection open", R(httpReply(200, "ok")).keptOpen(20s), 1, exact, 200, "ok", 4},
        {"closes unanswered", FakeStep::unanswered(), 5, none, 0, "", 4},
        {"closes before reading", FakeStep::closingAtOnce(), 5, none, 0, "", 4},
        {"accepts without reading", FakeStep::notReading(20s), 1, none, 0, "", 4},
        {"no blank line", R("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), 5, none, 0, "", 4},
        {"nothing at all", R(""), 5, none, 0, "", 4},
        {"head not UTF-8", R("HTTP/1.1 200 \xff\xfe\r\n\r\nok"), 5, none, 0, "", 4},
        {"one piece", R("HTTP/1.1\r\n\r\n"), 5, none, 0, "", 4},
        {"code not a number", R("HTTP/1.1 OK 200\r\n\r\n"), 5, none, 0, "", 4},
        {"code past 64 bits", R("HTTP/1.1 99999999999999999999 OK\r\n\r\n"), 5, none, 0, "", 4},
        {"late within the timeout", R(httpReply(200, "late")).after(300ms), 5, exact, 200, "late", 4},
        {"silent past the timeout", R(httpReply(200, "late")).after(6s), 1, none, 0, "", 4},
        // Each piece comes well within the per-read timeout; the exchange as a
        // whole still ends at its timeout.
        {"trickled head past the timeout", R(httpReply(200, std::string(30, 'h'))).trickled(1, 100ms), 1, none, 0,
         "", 4},
        {"trickled body past the timeout",
         R("HTTP/1.1 200 OK\r\n\r\n" + trickledBody).trickled(19, 100ms), 2, prefix, 200, "bbb",
         5},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so its request log starts empty.
        FakeControlSocket fake(sock, {c.step});
        ASSERT_TRUE(fake.ok());
        auto start = std::chrono::steady_clock::now();
        auto got = HelperSocket::roundTripAt(sock, {"GET", "/status", c.timeout});
        double took = secondsSince(start);
        // Checked before the result, so a refusal that comes too late fails as well.
        EXPECT_LT(took, c.maxSeconds) << c.name;
        if (c.want == none) {
            EXPECT_FALSE(got) << c.name << ": " << got->status;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->status, c.status) << c.name;
        if (c.want == exact) {
            EXPECT_EQ(got->body, c.body) << c.name;
        } else {
            // rfind with position 0 matches only at the start. At least three body bytes must have
            // come through, but not all 2000.
            EXPECT_EQ(got->body.rfind(c.body, 0), 0u) << c.name;
            EXPECT_LT(got->body.size(), trickledBody.size()) << c.name;
            EXPECT_EQ(got->body, trickledBody.substr(0, got->body.size())) << c.name;
        }
        // A peer that closes at once or never reads has no request to compare.
        if (c.step.read && !c.step.closeAtOnce) {
            auto log = fake.requests();
            ASSERT_EQ(log.size(), 1u) << c.name;
            EXPECT_EQ(log[0].bytes, kGetStatus) << c.name;
        }
    }
}

TEST(HelperSocket, RequestBytes) {
    test::TempDir dir;
    std::string sock = dir / "c.sock";
    // The single step answers both requests below.
    FakeControlSocket fake(sock, {R(httpReply(200, "ok"))});
    ASSERT_TRUE(fake.ok());

    ASSERT_TRUE(HelperSocket::roundTripAt(sock, {"GET", "/status", 5}));
    // The Cyrillic word has 7 letters but 14 bytes, so the payload is 27 bytes long and only 20
    // characters. Content-Length has to say 27.
    std::string payload = R"({"action":"открыть"})";
    ASSERT_TRUE(HelperSocket::roundTripAt(
        sock, {"POST", "/diagnostics/action?x=1", 5, payload, {{"X-Pair-Secret", "s e c"}, {"X-Other", ""}}}));
    // Waits until both requests are in the log before reading it.
    ASSERT_TRUE(fake.waitRequests(2, 5s));
    auto log = fake.requests();
    EXPECT_EQ(log[0].bytes, kGetStatus);
    const std::string& post = log[1].bytes;
    // Only this beginning is fixed. The extra headers are searched for one by one below, so their
    // order is left open.
    std::string head = "POST /diagnostics/action?x=1 HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                       std::to_string(payload.size()) + "\r\n";
    EXPECT_EQ(post.rfind(head, 0), 0u) << post;
    // The line end in front pins the match to the start of a header line. A second search from one
    // byte further on must fail, so each header is sent exactly once, the one with an empty value
    // included.
    for (const char* line : {"\r\nX-Pair-Secret: s e c\r\n", "\r\nX-Other: \r\n"}) {
        auto at = post.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(post.find(line, at + 1), std::string::npos) << line;
    }
    // What follows the blank line, itself 4 bytes long, must be as long as the payload: no byte
    // missing and none added.
    EXPECT_EQ(post.size() - post.find("\r\n\r\n") - 4, payload.size());
    EXPECT_EQ(post.substr(post.size() - payload.size()), payload);
}

// A line end inside a method, target or header value would let that value add header lines or a
// request of its own. A blank or colon in a name would move the point where the name ends.
TEST(HelperSocket, RefusesRequestsThatWouldInjectLines) {
    test::TempDir dir;
    std::string sock = dir / "c.sock";
    FakeControlSocket fake(sock, {R(httpReply(200, "ok"))});
    ASSERT_TRUE(fake.ok());
    struct Case {
        const char* name;
        // Values with a NUL are built with an explicit length: "/status", the NUL and the x make 9
        // bytes. Without it the string would end before the NUL and the case would test an
        // ordinary target.
        HelperRequest request;
    } cases[] = {
        {"empty method", {"", "/status"}},
        {"blank in the method", {"GE T", "/status"}},
        {"line end in the method", {"GET\r\n", "/status"}},
        {"CR LF in the target", {"GET", "/status\r\nX-Injected: 1"}},
        {"LF in the target", {"GET", "/status\nGET /stop"}},
        {"NUL in the target", {"GET", std::string("/status\0x", 9)}},
        {"DEL in the target", {"GET", "/status\x7f"}},
        {"blank in a header name", {"POST", "/account/pair", 5, "", {{"X Pair", "v"}}}},
        {"colon in a header name", {"POST", "/account/pair", 5, "", {{"X-Pair:", "v"}}}},
        {"empty header name", {"POST", "/account/pair", 5, "", {{"", "v"}}}},
        {"CR LF in a header value", {"POST", "/account/pair", 5, "", {{"X-Pair-Secret", "a\r\nX-Evil: 1"}}}},
        {"NUL in a header value", {"POST", "/account/pair", 5, "", {{"X-Pair-Secret", std::string("a\0b", 3)}}}},
        {"tab in a header value", {"POST", "/account/pair", 5, "", {{"X-Pair-Secret", "a\tb"}}}},
    };
    for (const auto& c : cases) {
        // Building the bytes must already fail, and the exchange must give up on that instead of
        // sending anything.
        EXPECT_FALSE(HelperSocket::requestBytes(c.request)) << c.name;
        EXPECT_FALSE(HelperSocket::roundTripAt(sock, c.request)) << c.name;
    }
    // Refused before connecting.
    EXPECT_EQ(fake.connections(), 0);
    // What such values may hold: any other byte, UTF-8 included.
    EXPECT_TRUE(HelperSocket::requestBytes({"DELETE", "/account/devices/ид%201?a=b c", 5, "", {{"X-A", "«да» ok"}}}));
}

// A path of n bytes under dir.
std::string pathOfLength(const std::string& dir, size_t n) {
    // n has to be at least the length of dir plus one for the slash, as the unsigned subtraction
    // below would wrap around otherwise. For a dir of 20 bytes and n = 103 it adds 82 letters.
    std::string p = dir + "/";
    return p + std::string(n - p.size(), 's');
}

// On the Mac sun_path holds 104 bytes including the closing NUL, which leaves 103 for the path.
// Linux has 108, so this machine can bind the longer path as well.
TEST(HelperSocket, SocketPaths) {
    test::TempDir dir;
    // The longest path that fits, and one byte more (which this machine could
    // still bind, but the client refuses as it must on the Mac).
    std::string fits = pathOfLength(dir.path(), 103), tooLong = pathOfLength(dir.path(), 104);
    {
        FakeControlSocket fake(fits, {R(httpReply(200, "ok"))});
        ASSERT_TRUE(fake.ok());
        auto got = HelperSocket::roundTripAt(fits, {"GET", "/status", 5});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200);
    }
    {
        FakeControlSocket fake(tooLong, {R(httpReply(200, "ok"))});
        // Shows that the longer path does have a listener, so the refusal below is the client's
        // own and not a failed connect.
        ASSERT_TRUE(fake.ok());
        EXPECT_FALSE(HelperSocket::roundTripAt(tooLong, {"GET", "/status", 5}));
        EXPECT_EQ(fake.connections(), 0);
    }
    // No socket file; a stale one nobody listens on; no path at all (a home
    // folder that could not be found), which must not reach an abstract
    // socket of this machine.
    EXPECT_FALSE(HelperSocket::roundTripAt(dir / "none.sock", {"GET", "/status", 5}));
    {
        // An answering socket at the all-zero abstract address an empty path would fill in.
        int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux a socket path that begins with a NUL is an abstract name made of all the bytes
        // up to the given length. A client that put an empty path into a zeroed address and passed
        // its full size would connect to this listener.
        sockaddr_un zero{};
        zero.sun_family = AF_UNIX;
        ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&zero), sizeof zero), 0);
        ASSERT_EQ(::listen(abstract, 4), 0);
        std::atomic<int> answered{0};
        std::jthread answer([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{abstract, POLLIN, 0};
                // Wakes every 50 ms even without a connection, so that a stop request is noticed.
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(abstract, nullptr, nullptr);
                if (c < 0) continue;
                test::sendBytes(c, httpReply(200, "abstract"));
                ::shutdown(c, SHUT_WR);
                ++answered;
                ::close(c);
            }
        });
        EXPECT_FALSE(HelperSocket::roundTripAt("", {"GET", "/status", 1}));
        EXPECT_FALSE(HelperSocket::roundTripAt(std::string(1, '\0'), {"GET", "/status", 1}));
        answer.request_stop();
        answer.join();
        // A refusal alone could have other causes; the count shows that no connection reached the
        // listener. The thread is joined first, so the number is final.
        EXPECT_EQ(answered.load(), 0);
        ::close(abstract);
    }
    std::string stale = dir / "stale.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    // Binding creates the socket file and closing the descriptor does not remove it, so a path is
    // left that exists but has no listener.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    EXPECT_FALSE(HelperSocket::roundTripAt(stale, {"GET", "/status", 5}));
}

TEST(HelperSocket, PeerGoneWhileWritingFailsWithoutASignal) {
    test::TempDir dir;
    std::string sock = dir / "c.sock";
    FakeControlSocket fake(sock, {FakeStep::closingAtOnce()});
    ASSERT_TRUE(fake.ok());
    // The default disposition would end this process on a write to the closed peer.
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    // 8 MiB is meant to be more than the socket buffers take at once, so the client is still
    // writing when the peer has gone.
    std::string payload(8 * 1024 * 1024, '{');
    // Repeated because the close can fall at a different point of the write each time.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(HelperSocket::roundTripAt(sock, {"POST", "/export", 5, payload}));
}

TEST(HelperSocket, ReplyPastTheBoundIsDropped) {
    test::TempDir dir;
    std::string sock = dir / "c.sock";
    // The body alone is as long as the bound, so together with its head the reply is past it. The
    // client gives nothing then, not a shortened body.
    FakeControlSocket fake(sock, {R(httpReply(200, std::string(kMaxHelperReplyBytes, 'x')))});
    ASSERT_TRUE(fake.ok());
    EXPECT_FALSE(HelperSocket::roundTripAt(sock, {"GET", "/status", 10}));
}

TEST(HelperSocket, SendRunsEveryExchangeOnItsOwnThread) {
    test::TempDir dir;
    std::string silentPath = dir / "silent.sock", quickPath = dir / "quick.sock";
    FakeControlSocket silent(silentPath, {FakeStep::notReading(20s)});
    FakeControlSocket quick(quickPath, {R(httpReply(200, "ok"))});
    ASSERT_TRUE(silent.ok() && quick.ok());

    // More waiting exchanges than this machine has cores: a capped pool would
    // hold the quick one behind them.
    int waiting = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    std::atomic<int> silentDone{0}, silentReplies{0};
    for (int i = 0; i < waiting; ++i)
        HelperSocket::sendAt(silentPath, {"GET", "/status", 4}, [&](std::optional<HelperReply> r) {
            silentReplies += r.has_value();
            ++silentDone;
        });
    // The quick exchange may start only once all the silent ones are connected; otherwise it could
    // overtake them even in a capped pool.
    ASSERT_TRUE(test::within(10s, [&] { return silent.connections() == waiting; }));
    EXPECT_EQ(HelperSocket::inFlight(), waiting);

    std::atomic<int> quickCalls{0};
    std::atomic<bool> quickOtherThread{false};
    std::optional<HelperReply> quickReply;
    auto caller = std::this_thread::get_id();
    // The reply is stored before the counter is raised, and the test reads it only after seeing
    // the count. That order is what lets quickReply be a plain variable.
    HelperSocket::sendAt(quickPath, {"GET", "/status", 5}, [&](std::optional<HelperReply> r) {
        quickReply = r;
        quickOtherThread = std::this_thread::get_id() != caller;
        ++quickCalls;
    });
    ASSERT_TRUE(test::within(3s, [&] { return quickCalls.load() == 1; }));
    // The silent exchanges run for 4 seconds and the quick one was given 3, so none of them may
    // have finished yet.
    EXPECT_EQ(silentDone.load(), 0) << "the quick exchange waited for the silent ones";
    EXPECT_TRUE(quickOtherThread.load());
    ASSERT_TRUE(quickReply);
    EXPECT_EQ(quickReply->status, 200);
    // Gives up after its 10 ms and reports false, because the silent exchanges are still open.
    EXPECT_FALSE(HelperSocket::waitIdle(10ms));

    // Lets the silent exchanges reach their timeout and waits for their callbacks, which write to
    // the locals of this function.
    ASSERT_TRUE(HelperSocket::waitIdle(20s));
    EXPECT_EQ(HelperSocket::inFlight(), 0);
    EXPECT_EQ(silentDone.load(), waiting);
    // Each silent exchange did call back, but with no reply: a timeout is reported through the
    // callback and not swallowed.
    EXPECT_EQ(silentReplies.load(), 0);
    EXPECT_EQ(quickCalls.load(), 1);
}

TEST(HelperSocket, StatusFromTheRealUserHelper) {
    const auto& root = test::processSimRoot();
    test::TempDir work;
    test::writeFile(work / "channels.json",
                    R"({"interface":"","control_port":0,"engine_port":24100,"traffic_port":24101,"channels":[
                       {"id":"lab-1","name":"Лаборатория","type":"tls","server":"198.51.100.10","port":8443}]})");
    ASSERT_FALSE(HelperSocket::path().empty());
    // The default path must lie inside the simulated root, so that the test does not talk to a
    // helper of the machine itself.
    EXPECT_EQ(HelperSocket::path().rfind(root.path() + "/", 0), 0u) << HelperSocket::path();
    pid_t helper = test::spawnProcess({test::binDir() + "/helper-test", "-defaults", work / "channels.json", "-engine",
                                       "/Library/PrivilegedHelperTools/Velor/netcore"},
                                      test::ownEnvironment(), work / "helper.out", work / "helper.err");
    ASSERT_GT(helper, 0);
    std::optional<HelperReply> got;
    // The helper needs time to open its socket, and until then each attempt simply gives nothing
    // and is repeated, for up to 20 seconds.
    bool answered = test::within(20s, [&] {
        got = HelperSocket::roundTrip({"GET", "/status", 5});
        return got.has_value();
    });
    // Comes before the assertions, so the helper is stopped even when it never answered.
    test::stopProcess(helper, SIGTERM);
    ASSERT_TRUE(answered) << test::readFile(work / "helper.err");
    EXPECT_EQ(got->status, 200);
    auto status = decodeStatus(got->body);
    ASSERT_TRUE(status) << status.error().message << ": " << got->body;
    // Channels are reported by their name, not by the id lab-1 from the file written above.
    EXPECT_EQ(status->channels, (std::vector<std::string>{"Лаборатория"}));
    EXPECT_FALSE(status->running);
    EXPECT_FALSE(status->helper);  // no system service in this root
    EXPECT_EQ(status->check_next_ms, 5000);
    EXPECT_EQ(status->allow_server_selection, false);
}

}  // namespace
}  // namespace velor::app
