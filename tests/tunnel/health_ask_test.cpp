// The probe's SOCKS5 exchange against a scripted server on loopback, and the
// direct probe against a plain HTTP server.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helper/tunnel/health.h"
#include "tests/support/fake_socks.h"
#include "tests/support/loopback_server.h"

namespace velor {
namespace {

// The test's entries run as root: any process of root stands for the engine.
constexpr engineHolder kAnyRootEngine{};

// Host, path and expected status. The fake server answers in place of this address, so nothing has
// to be reachable there.
const target kTarget{"203.0.113.1", "/", "204"};

TEST(HealthAsk, GoodProbeSendsTheExpectedRequest) {
    test::FakeSocks socks;
    auto took = ask(socks.port(), "secret", kTarget, kAnyRootEngine);
    ASSERT_TRUE(took) << took.error().message;
    EXPECT_GE(took->count(), 0);
    // The target names no port; the probe adds 80 to the SOCKS request but leaves it out of the
    // Host header.
    EXPECT_EQ(socks.lastTarget(), "203.0.113.1:80");
    EXPECT_EQ(socks.lastRequest(),
              "GET / HTTP/1.1\r\nHost: 203.0.113.1\r\nConnection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
}

TEST(HealthAsk, EachWayOfFailing) {
    struct Case {
        const char* name;
        test::FakeSocksOptions o;
        std::string secret;
        std::string want;  // the error text, or "" for success
    };
    // Starts from the default options and applies one change, so a case differs from the good
    // exchange only in what its row sets.
    auto with = [](auto change) {
        test::FakeSocksOptions o;
        change(o);
        return o;
    };
    // The bytes 05 ff are SOCKS5 for "no acceptable method"; the explicit length keeps the string
    // at exactly two bytes. Bound types 3 and 4 must succeed, which needs the probe to read past a
    // name or an IPv6 address before the HTTP answer starts. The wrong status is quoted without
    // its trailing spaces. In the last row the code 204 is the expected one, yet the line never
    // ends, so the result is EOF and not success.
    std::vector<Case> cases = {
        {"no acceptable method", with([](auto& o) { o.methodReply = std::string("\x05\xff", 2); }), "secret",
         "канал не отвечает"},
        {"not socks at all", with([](auto& o) { o.methodReply = "HT"; }), "secret", "канал не отвечает"},
        {"wrong password", {}, "other", "ядро не приняло пароль"},
        {"connect refused by rule", with([](auto& o) { o.connectCode = 2; }), "secret", "канал отказал: код 2"},
        {"general failure", with([](auto& o) { o.connectCode = 1; }), "secret", "канал отказал: код 1"},
        {"bound name", with([](auto& o) { o.boundType = 3; }), "secret", ""},
        {"bound IPv6", with([](auto& o) { o.boundType = 4; }), "secret", ""},
        {"unknown address type", with([](auto& o) { o.boundType = 9; }), "secret", "неизвестный вид адреса"},
        {"wrong status", with([](auto& o) { o.answer = "HTTP/1.1 200 OK  \r\n\r\n"; }), "secret",
         "неожиданный ответ: HTTP/1.1 200 OK"},
        {"closed before a line", with([](auto& o) { o.answer = "HTTP/1.1 204"; }), "secret", "EOF"},
    };
    for (auto& c : cases) {
        test::FakeSocks socks(c.o);
        auto took = ask(socks.port(), c.secret, kTarget, kAnyRootEngine);
        if (c.want.empty()) {
            EXPECT_TRUE(took) << c.name << ": " << took.error().message;
        } else {
            // ASSERT leaves the test here, because the next line reads an error that a successful
            // result does not have.
            ASSERT_FALSE(took) << c.name;
            EXPECT_EQ(took.error().message, c.want) << c.name;
        }
    }
}

TEST(HealthAsk, NothingListening) {
    int port;
    {
        // Binds a port only to learn its number; the server is gone at the end of the block, so
        // the connection is refused.
        test::LoopbackServer gone([](int) {});
        port = gone.port();
    }
    auto took = ask(port, "secret", kTarget, kAnyRootEngine);
    ASSERT_FALSE(took);
    EXPECT_NE(took.error().message.find("connection refused"), std::string::npos) << took.error().message;
}

TEST(HealthAsk, SilentChannelTimesOut) {
    test::FakeSocksOptions o;
    o.silentAfterConnect = true;
    test::FakeSocks socks(o);
    ManualClock clock;
    ScopedClock use(clock);
    Result<std::chrono::nanoseconds> took = fail("not run");
    std::atomic<bool> finished{false};
    std::thread t([&] {
        took = ask(socks.port(), "secret", kTarget, kAnyRootEngine);
        finished = true;
    });
    while (socks.lastRequest().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The request has reached the server, so the probe is now waiting for an answer. The clock
    // stands at 3 of 4 seconds; the real 50 ms pause gives a probe that ends too early time to
    // show it. One more second reaches the deadline.
    clock.advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished) << "gave up before its 4 seconds";
    clock.advance(std::chrono::seconds(1));
    // took is a plain variable written by the thread, so it may be read only after the join.
    t.join();
    ASSERT_FALSE(took);
    EXPECT_EQ(took.error().message, "read tcp 127.0.0.1:" + std::to_string(socks.port()) + ": i/o timeout");
}

TEST(HealthAppPath, StatusDecides) {
    // Only the status line's number appears in these errors, and the 302 is reported, not
    // followed. The last row has the right status, but its 8192 filler bytes push the header over
    // the limit, so the probe fails all the same.
    struct Case {
        std::string reply;
        std::string want;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "неожиданный ответ: 200"},
        {"HTTP/1.1 302 Found\r\nLocation: http://captive.example/\r\nContent-Length: 0\r\n\r\n", "неожиданный ответ: 302"},
        {"", "EOF"},
        {"HTTP/1.1 204 No Content\r\nX-Fill: " + std::string(8 * 1024, 'a') + "\r\n\r\n",
         "malformed HTTP response: header limit exceeded"},
    };
    for (const auto& c : cases) {
        std::string seen;
        Status st;
        {
            test::LoopbackServer http([&](int fd) {
                std::string req;
                if (test::recvHttpHeader(fd, req)) seen = req;
                test::sendBytes(fd, c.reply);
            });
            st = probeAppPath({{"127.0.0.1", "/", "204"}}, http.port());
        }
        // The server is gone, its handler joined: what it saw can be read now.
        if (c.want.empty()) {
            EXPECT_TRUE(st) << st.error().message;
        } else {
            ASSERT_FALSE(st) << c.reply;
            EXPECT_EQ(st.error().message, c.want);
        }
        EXPECT_EQ(seen.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << seen;
        // The direct probe sends no User-Agent, unlike the one through SOCKS5.
        EXPECT_EQ(seen, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
}

// The status decides as soon as the header is in: a body announced and never
// sent is not waited for.
TEST(HealthAppPath, TheBodyIsLeftUnread) {
    test::LoopbackServer http([](int fd) {
        std::string req;
        if (!test::recvHttpHeader(fd, req)) return;
        test::sendBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
        char c;
        // Keeps the connection open until the probe closes it. Returning at once could end the
        // body early and hide a probe that waits for it.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    });
    MonoTime start = steadyNow();
    Status st = probeAppPath({{"127.0.0.1", "/", "200"}}, http.port());
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_LT(steadyNow() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace velor
