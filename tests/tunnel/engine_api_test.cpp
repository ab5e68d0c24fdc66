// The engine's local API as the service speaks to it: the request byte for
// byte, the status read from the header alone, and the text of each way the
// exchange fails.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "helper/tunnel/engine.h"
#include "tests/support/loopback_server.h"

namespace velor {
namespace {

using std::chrono::milliseconds;

const engineHolder kOwnEngine{::geteuid(), 0};

// Reads a request's header and then as many body bytes as bodyBytes, answers
// with fixed bytes and, when told, holds the connection open until the client
// lets it go.
class EngineAPIServer {
public:
    EngineAPIServer(std::string answer, size_t bodyBytes = 0, bool hold = false)
        : server_([this, answer = std::move(answer), bodyBytes, hold](int fd) {
              std::string head, body;
              if (!test::recvHttpHeader(fd, head)) return;
              if (bodyBytes > 0 && !test::recvBytes(fd, body, bodyBytes)) return;
              {
                  std::lock_guard lk(mu_);
                  seen_ = head + body;
              }
              test::sendBytes(fd, answer);
              char c;
              while (hold && ::recv(fd, &c, 1, 0) > 0) {
              }
          }) {}
    int port() const { return server_.port(); }
    std::string seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::string seen_;
    test::LoopbackServer server_;  // last: stops before the rest goes
};

TEST(EngineAPI, WritesTheRequestExactly) {
    struct Case {
        const char* name;
        std::string method, target, body;
        std::string want;  // after the request line and Host
    } cases[] = {
        {"a choice with its document", "PUT", "/proxies/net", "{\"name\":\"ch2\"}",
         "Authorization: Bearer s3\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n"
         "{\"name\":\"ch2\"}"},
        {"a PUT without a body still says its length", "PUT", "/proxies/net", "",
         "Authorization: Bearer s3\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"a GET says nothing of a body", "GET", "/proxies/net", "",
         "Authorization: Bearer s3\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineAPIServer api("HTTP/1.1 204 No Content\r\n\r\n", c.body.size());
        auto status = engineAPI(c.method, api.port(), c.target, c.body, "s3", kOwnEngine, milliseconds(5000));
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(*status, 204);
        EXPECT_EQ(api.seen(), c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                                  "\r\n" + c.want);
    }
}

// The status comes from the header: a body announced and never sent is not waited for.
TEST(EngineAPI, TheBodyIsLeftUnread) {
    EngineAPIServer api("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n", 0, true);
    MonoTime start = steadyNow();
    auto status = engineAPI("GET", api.port(), "/proxies/net", "", "s3", kOwnEngine, milliseconds(3000));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 404);
    EXPECT_LT(steadyNow() - start, std::chrono::seconds(2));
}

TEST(EngineAPI, EachWayOfFailingSaysWhereItWent) {
    int gone;
    {
        test::LoopbackServer nobody([](int) {});
        gone = nobody.port();
    }
    struct Case {
        const char* name;
        std::string answer;  // "-": nothing listens
        bool hold;
        std::string want;  // after "PUT http://127.0.0.1:<port>/proxies/net: "
    } cases[] = {
        {"nothing listens", "-", false, "connection refused"},
        {"closed without a byte", "", false, "EOF"},
        {"closed inside the header", "HTTP/1.1 204 No Content\r\n", false, "partial message"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "bad version"},
        {"a header past 8 KiB", "HTTP/1.1 204 No Content\r\nX-Fill: " + std::string(8 * 1024, 'a') + "\r\n\r\n", false,
         "header limit exceeded"},
        {"silent", "", true, "i/o timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<EngineAPIServer> api;
        int port = gone;
        if (c.answer != "-") {
            api = std::make_unique<EngineAPIServer>(c.answer, 2, c.hold);
            port = api->port();
        }
        auto status = engineAPI("PUT", port, "/proxies/net", "{}", "s3", kOwnEngine, milliseconds(300));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, "PUT http://127.0.0.1:" + std::to_string(port) + "/proxies/net: " + c.want);
    }
}

}  // namespace
}  // namespace velor
