// The loopback endpoint's handler: access, method and expiry; and its server
// under a flood of requests that never finish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "helper/update/updater.h"
#include "tests/support/held_connections.h"
#include "tests/support/http_client.h"
#include "tests/support/http_request.h"
#include "tests/support/release_maker.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

using http::Request;
using http::Response;

const SysTime kLoopbackNow = SysTime(std::chrono::seconds(1'800'000'000));
const std::string kLoopbackCap(64, 'c');

Request get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
            const std::string& method = "GET") {
    return test::makeRequest(method, target, std::move(headers));
}

std::vector<std::pair<std::string, std::string>> good() {
    return {{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kLoopbackCap}};
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        u = test::directUpdater(env);
        env.provider.answer = [this](const test::SeamProvider::Call&) -> Result<std::string> {
            return test::releaseMetadata(release, now()).dump();
        };
        auto reply = u->prepare(false);
        ASSERT_TRUE(reply) << reply.error().message;
    }
    test::Release release = test::sampleRelease();
    ManualClock clock{kLoopbackNow};
    ScopedClock installed{clock};
    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
};

TEST_F(Loopback, AccessRules) {
    auto with = [](std::vector<std::pair<std::string, std::string>> h) { return h; };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"the capability and the host", good(), 200},
        {"header names in any case", with({{"host", "127.0.0.1:40483"}, {"x-velor-update-session", kLoopbackCap}}), 200},
        {"no capability", with({{"Host", "127.0.0.1:40483"}}), 401},
        {"another capability", with({{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", std::string(64, 'd')}}), 401},
        {"the capability in capitals", with({{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", std::string(64, 'C')}}),
         401},
        {"a capability one character short",
         with({{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kLoopbackCap.substr(1)}}), 401},
        {"the capability with a space", with({{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kLoopbackCap + " "}}), 401},
        {"host localhost", with({{"Host", "localhost:40483"}, {"X-Velor-Update-Session", kLoopbackCap}}), 401},
        {"host without the port", with({{"Host", "127.0.0.1"}, {"X-Velor-Update-Session", kLoopbackCap}}), 401},
        {"no host", with({{"X-Velor-Update-Session", kLoopbackCap}}), 401},
        {"two hosts", with({{"Host", "127.0.0.1:40483"}, {"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kLoopbackCap}}),
         401},
        {"an Origin", with({{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kLoopbackCap}, {"Origin", "http://127.0.0.1:40483"}}),
         401},
        {"an empty Origin", with({{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", kLoopbackCap}, {"origin", ""}}), 401},
    };
    for (const auto& c : cases) {
        Response res = u->serveHTTP(get("/appcast.xml", c.headers));
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(res.body, "доступ запрещён\n") << c.name;
            EXPECT_EQ(res.contentType, "text/plain; charset=utf-8") << c.name;
        }
    }
    u->capability.clear();
    EXPECT_EQ(u->serveHTTP(get("/appcast.xml", {{"Host", "127.0.0.1:40483"}, {"X-Velor-Update-Session", ""}})).status,
              401)
        << "no capability made: nothing is admitted";
}

TEST_F(Loopback, MethodsAndQueries) {
    struct Case {
        const char* method;
        const char* target;
        int status;
    } cases[] = {
        {"GET", "/appcast.xml", 200},   {"GET", "/appcast.xml?", 200},   {"HEAD", "/appcast.xml", 405},
        {"POST", "/appcast.xml", 405},  {"GET", "/appcast.xml?x=1", 405}, {"get", "/appcast.xml", 405},
        {"GET", "/other", 404},         {"DELETE", "/other", 405},
    };
    for (const auto& c : cases) {
        Response res = u->serveHTTP(get(c.target, good(), c.method));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        if (c.status == 405) {
            EXPECT_EQ(res.body, "запрос запрещён\n") << c.method << " " << c.target;
        }
        if (c.status == 404) {
            EXPECT_EQ(res.body, "404 page not found\n");
        }
    }
}

TEST_F(Loopback, TheFeedByteForByteWhileThePermissionHolds) {
    Response res = u->serveHTTP(get("/appcast.xml", good()));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "application/xml");
    EXPECT_EQ(res.body, test::signedReleaseFeed(release));
    ASSERT_EQ(res.headers.size(), 1u);
    EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));

    env.service.reachable = false;
    res = u->serveHTTP(get("/appcast.xml", good()));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "соединение недоступно\n");
    env.service.reachable = true;

    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(u->serveHTTP(get("/appcast.xml", good())).status, 200);
    clock.advance(std::chrono::seconds(1));  // at valid_until
    res = u->serveHTTP(get("/appcast.xml", good()));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "повторите проверку обновлений\n");
}

TEST_F(Loopback, NoPermissionAfterAFailedOne) {
    env.provider.answer = [](const test::SeamProvider::Call&) -> Result<std::string> { return std::string("{}"); };
    clock.advance(std::chrono::seconds(61));
    ASSERT_FALSE(u->prepare(true));
    Response res = u->serveHTTP(get("/appcast.xml", good()));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "повторите проверку обновлений\n");
}

TEST_F(Loopback, ArchivePathsPassTheSameAccessRules) {
    const auto& full = release.archives[0];
    const std::string target = "/artifact/" + full.sha256 + "/full.zip";
    EXPECT_EQ(u->serveHTTP(get(target, {{"Host", "127.0.0.1:40483"}})).status, 401);
    EXPECT_EQ(u->serveHTTP(get(target, good(), "HEAD")).status, 405);
    EXPECT_EQ(u->serveHTTP(get(target + "?x=1", good())).status, 405);
    EXPECT_EQ(u->serveHTTP(get("/artifact/" + std::string(64, '0') + "/full.zip", good())).status, 404);
}

// Another local user holds more connections than the endpoint serves at once,
// none of which ever finishes its request head, and opens them anew every 4 s
// (within the 5 s a head may take): the application's feed request is answered
// all the same, every time.
TEST_F(Loopback, AFloodOfUnfinishedRequestsDoesNotKeepTheApplicationOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the flood comes from another user";
    auto fd = http::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(fd) << fd.error().message;
    auto port = http::boundPort(*fd);
    ASSERT_TRUE(port);
    std::unique_ptr<UpdateListener> old;
    {
        AppUpdater* self = u.get();
        std::lock_guard lk(u->mu);
        old = std::move(u->listener);
        u->listener = std::make_unique<UpdateListener>(*fd, [self](const Request& r) { return self->serveHTTP(r); });
    }
    old.reset();
    const size_t pool = UpdateListener::limits().maxConnections;
    const std::string unfinished = "GET /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: ";
    const std::string feed = "GET /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " + kLoopbackCap +
                             "\r\nConnection: close\r\n\r\n";
    // Generous beside the milliseconds an answer takes; a refused request fails at once.
    constexpr int kAnswerMs = 3000;
    int asked = 0;
    for (int round = 0; round < 3; ++round) {
        test::HeldConnections flood(1001, *port, pool + 8, unfinished);
        ASSERT_EQ(flood.connected(), pool + 8) << "round " << round;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < until) {
            int c = test::connectTCP(*port);
            ASSERT_GE(c, 0);
            auto r = test::sendAll(c, feed) ? test::readReply(c, kAnswerMs) : std::nullopt;
            ::close(c);
            ++asked;
            ASSERT_TRUE(r) << "round " << round << ", request " << asked << ": no answer";
            EXPECT_EQ(r->status, 200) << "round " << round << ", request " << asked;
            EXPECT_EQ(r->body, test::signedReleaseFeed(release));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
}

}  // namespace
}  // namespace velor
