// The loopback endpoint's handler: access, method and expiry; and its server
// under a flood of requests that never finish.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "helper/update/updater.h"
#include "tests/support/held_connections.h"
#include "tests/support/http_client.h"
#include "tests/support/http_request.h"
#include "tests/support/process.h"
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
        EXPECT_EQ(res.close, c.status != 200) << c.name << ": a refusal ends the connection";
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
        EXPECT_EQ(res.close, c.status != 200) << c.method << " " << c.target;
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

// --- the endpoint's server, as other local users meet it ---

// Fresh connections of another user to 127.0.0.1:port, perSecond of them for
// the given time, each sending bytes and held (the newest `held` at most) until
// the flood is over: what a local user flooding the endpoint with new
// connections looks like. From a child that runs as uid.
class FreshConnectionFlood {
public:
    FreshConnectionFlood(uid_t uid, uint16_t port, int perSecond, std::chrono::milliseconds length, std::string bytes,
                         size_t held = 256)
        : bytes_(std::move(bytes)) {
        std::vector<int> ring(held, -1);  // sized before the fork: the child allocates nothing
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::close_range(3, ~0u, 0);  // none of the parent's sockets, the listener among them
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const long long gapNs = 1'000'000'000LL / perSecond;
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        auto nanos = [&] {
            timespec t{};
            ::clock_gettime(CLOCK_MONOTONIC, &t);
            return (t.tv_sec - start.tv_sec) * 1'000'000'000LL + (t.tv_nsec - start.tv_nsec);
        };
        const long long endNs = static_cast<long long>(length.count()) * 1'000'000LL;
        for (long long i = 0;; ++i) {
            long long due = i * gapNs;
            if (due >= endNs) break;
            long long wait = due - nanos();
            if (wait > 0) {
                timespec d{static_cast<time_t>(wait / 1'000'000'000LL), static_cast<long>(wait % 1'000'000'000LL)};
                ::nanosleep(&d, nullptr);
            }
            int& slot = ring[static_cast<size_t>(i) % ring.size()];
            if (slot >= 0) ::close(slot);
            slot = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (slot < 0) continue;
            if (::connect(slot, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                ::close(slot);
                slot = -1;
                continue;
            }
            pollfd p{slot, POLLOUT, 0};
            if (::poll(&p, 1, 100) == 1) (void)!::send(slot, bytes_.data(), bytes_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::_exit(0);
    }
    ~FreshConnectionFlood() { (void)wait(std::chrono::seconds(0)); }
    FreshConnectionFlood(const FreshConnectionFlood&) = delete;
    FreshConnectionFlood& operator=(const FreshConnectionFlood&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits up to limit for the flood to end by itself (then ends it): whether it did.
    bool wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return false;
        bool ended = test::waitExit(pid_, limit).has_value();
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return ended;
    }

private:
    std::string bytes_;
    pid_t pid_ = -1;
};

// The endpoint's own listener on a port of this test's choosing, in place of
// the one start-up made.
class LoopbackFlood : public Loopback {
protected:
    void SetUp() override {
        Loopback::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the flood comes from another user";
        auto fd = http::listenTCP("127.0.0.1", 0);
        ASSERT_TRUE(fd) << fd.error().message;
        auto p = http::boundPort(*fd);
        ASSERT_TRUE(p);
        port = *p;
        std::unique_ptr<UpdateListener> old;
        {
            AppUpdater* self = u.get();
            std::lock_guard lk(u->mu);
            old = std::move(u->listener);
            u->listener = std::make_unique<UpdateListener>(*fd, [self](const Request& r) { return self->serveHTTP(r); });
        }
    }
    std::string feed(bool close = true) const {
        return "GET /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " + kLoopbackCap +
               (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
    }
    // One feed request of the application: connected, then sent after delay.
    enum class Outcome { answered, reset, silent };
    Outcome ownerAsks(std::chrono::milliseconds delay) {
        int c = test::connectTCP(port);
        if (c < 0) return Outcome::reset;
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        bool sent = test::sendAll(c, feed());
        auto r = sent ? test::readReply(c, 3000) : std::nullopt;
        // Without a reply: whether the server hung up on it, or it never heard back.
        char b;
        ssize_t n = r ? 1 : ::recv(c, &b, 1, MSG_DONTWAIT);
        bool hungUp = !sent || n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
        ::close(c);
        if (r && r->status == 200 && r->body == test::signedReleaseFeed(release)) return Outcome::answered;
        return hungUp || r ? Outcome::reset : Outcome::silent;
    }
    uint16_t port = 0;
};

// Another user's connection is closed at once and unanswered, even with the
// capability right; the application's, a moment later, is answered.
TEST_F(LoopbackFlood, AnotherUsersConnectionIsClosedUnanswered) {
    int other = test::connectTCPAs(1001, port);
    ASSERT_GE(other, 0) << "the other user could not connect";
    (void)test::sendAll(other, feed());  // may find the connection closed already
    auto reply = test::readReply(other, 5000);
    char b;
    ssize_t n = ::recv(other, &b, 1, MSG_DONTWAIT);
    const int err = errno;
    ::close(other);
    EXPECT_FALSE(reply) << reply->statusLine;
    EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << "closed by the server";
    EXPECT_EQ(ownerAsks(std::chrono::milliseconds(0)), Outcome::answered);
}

// Another user's connections, more than there are places, send refused requests
// back to back and never read a reply: each of the owner's feed requests is answered all the same.
TEST_F(LoopbackFlood, APipelinedFloodThatNeverReadsLeavesTheOwnerAnswered) {
    const size_t pool = UpdateListener::limits().maxConnections;
    std::string refused;
    const std::string one = "GET /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " +
                            std::string(64, 'f') + "\r\n\r\n";
    while (refused.size() < 8 * 1024 * 1024) refused += one;  // more replies than the sockets hold
    // Little room to receive in: the server's replies fill it after a few dozen.
    // A few more than there are places, so that every place is one of them.
    const size_t count = pool + 8;
    test::HeldConnections flood(1001, port, count, refused, std::chrono::seconds(10), 4096);
    ASSERT_EQ(flood.connected(), count);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // room enough to fill every place meanwhile
    int asked = 0, answered = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until) {
        ++asked;
        answered += ownerAsks(std::chrono::milliseconds(0)) == Outcome::answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::printf("pipelined flood of %zu connections: the owner answered %d of %d\n", count, answered, asked);
    EXPECT_EQ(answered, asked);
    EXPECT_EQ(flood.waitClosed(count), count) << "every connection of the flood was closed";
}

// Another user opens 500 new connections a second that never finish a
// request: the owner's own connection is never dropped to make room, whether
// it sends its request at once or 200 ms after connecting.
TEST_F(LoopbackFlood, AFloodOfFreshConnectionsNeverResetsTheOwner) {
    const std::string unfinished = "GET /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: ";
    for (int delayMs : {0, 200}) {
        FreshConnectionFlood flood(1001, port, 500, std::chrono::seconds(6), unfinished);
        ASSERT_TRUE(flood.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
        int asked = 0, answered = 0, reset = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            ++asked;
            auto o = ownerAsks(std::chrono::milliseconds(delayMs));
            answered += o == Outcome::answered;
            reset += o == Outcome::reset;
        }
        EXPECT_TRUE(flood.wait(std::chrono::seconds(10)));
        std::printf("fresh-connection flood, request %d ms after connecting: the owner answered %d of %d, %d reset\n",
                    delayMs, answered, asked, reset);
        EXPECT_EQ(reset, 0) << delayMs << " ms";
        EXPECT_EQ(answered, asked) << delayMs << " ms";
    }
}

}  // namespace
}  // namespace velor
