// The user helper's connection code against a scripted command-socket peer on
// the real socket path: other protocol versions, refusals, slow and missing replies.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "helper/app.h"
#include "helper/journal.h"
#include "helper/net/http_server.h"
#include "helper/user/connect.h"
#include "helper/user/control.h"
#include "platform/platform.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

// Answers each connection with whatever the script returns for its command;
// an empty answer closes the connection without a reply.
class FakePeer {
public:
    using Script = std::function<std::string(const nlohmann::json& cmd)>;

    // The simulated root has to be set up before this runs, as the path is resolved here. The
    // thread starts last, when the socket is listening, so a route may be called right after
    // construction.
    explicit FakePeer(Script s) : script_(std::move(s)) {
        path_ = platform::hostPath("/var/run/velor.sock");
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The copy includes the terminating zero, so the path has to be shorter than the address
        // field.
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "fake peer cannot listen on " << path_;
        th_ = std::thread([this] { loop(); });
    }
    // The flag is set before the thread is joined, and the descriptor is closed after that, so the
    // loop does not poll a closed one. Removing the path lets a later test find no service there.
    ~FakePeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        th_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Hands out a copy under the lock, since the peer's thread may be adding to the list.
    std::vector<std::string> ops() {
        std::lock_guard lk(mu_);
        return ops_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short wait lets the loop see the stop flag within about 100 ms even when no
            // client comes.
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string buf;
            char tmp[4096];
            ssize_t n;
            while (buf.find('\n') == std::string::npos && (n = ::recv(c, tmp, sizeof tmp, 0)) > 0) buf.append(tmp, n);
            // With exceptions turned off, unreadable input becomes a discarded value, which is not
            // an object and is recorded as a question mark.
            auto cmd = nlohmann::json::parse(buf.substr(0, buf.find('\n')), nullptr, false);
            {
                std::lock_guard lk(mu_);
                // Recorded before the script runs and the reply goes out, so a caller that has its
                // reply will find its op in the list.
                ops_.push_back(cmd.is_object() ? cmd.value("op", "") : "?");
            }
            // The script runs on the peer's thread, one connection at a time, so a slow script
            // also holds up the next client, and whatever it shares with the test needs
            // synchronising.
            std::string out = script_(cmd);
            if (!out.empty()) (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    Script script_;
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex mu_;
    std::vector<std::string> ops_;
};

// The texts go into the JSON unescaped, so they must not contain quotes or backslashes, and extra
// has to begin with a comma.
std::string reply(const std::string& version, bool ok = true, const std::string& error = "",
                  const std::string& extra = "") {
    std::string s = "{\"ok\":" + std::string(ok ? "true" : "false") + ",\"version\":\"" + version + "\"";
    if (!error.empty()) s += ",\"error\":\"" + error + "\"";
    s += ",\"persistent_center_route\":true,\"center_routing\":true,\"running\":false,\"active\":0,"
         "\"protected\":false,\"protection_armed\":false";
    // As extra comes last, it may repeat a member to override it: a second running set to true
    // wins over the false above.
    return s + extra + "}\n";
}

class ControlFakePeer : public ::testing::Test {
protected:
    void SetUp() override {
        test::processSimRoot();
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "helper");
        app.checks = std::make_shared<CheckLimiter>();
        app.engineSecret = std::string(48, 'b');
        Channel c;
        c.ID = "c0";
        c.Name = "Первый";
        app.setChannels({c});
        registerControlRoutes(app, router);
    }
    // Dispatches straight to the router, with no HTTP connection, and therefore runs the
    // response's follow-up work itself. Without a question mark the search gives npos, and the
    // path is the whole target.
    http::Response call(const std::string& method, const std::string& target) {
        http::Request r;
        r.method = method;
        auto q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = http::parseQuery(target.substr(q + 1));
        auto res = router.dispatch(r);
        if (res.after) res.after();
        return res;
    }
    test::TempDir dir;
    UserApp app;
    http::Router router;
};

TEST_F(ControlFakePeer, AnotherVersionIsSentOnlyStatus) {
    // The peer answers whatever op it gets, so an op other than status would be recorded and not
    // merely fail.
    FakePeer peer([](const nlohmann::json&) { return reply("8"); });
    for (const char* route : {"/connect", "/stop", "/protection?on=1"}) {
        auto res = call("POST", route);
        EXPECT_EQ(res.body, "обновите системный помощник перед управлением соединением\n") << route;
    }
    for (const auto& op : peer.ops()) EXPECT_EQ(op, "status");
    auto j = nlohmann::json::parse(call("GET", "/status").body);
    // A service that answers with another version is shown as absent, and the outdated flag stays
    // false as well.
    EXPECT_EQ(j["helper"], false);
    EXPECT_EQ(j["helper_outdated"], false);
}

TEST_F(ControlFakePeer, RefusalsCarryTheServiceText) {
    FakePeer peer([](const nlohmann::json& cmd) {
        if (cmd.value("op", "") == "start")
            return reply("10", false, "управление доступно только текущему пользователю Mac");
        // The empty text makes reply() leave the error member out, so the refusal rests on ok
        // being false.
        if (cmd.value("op", "") == "stop") return reply("10", false, "");
        return reply("10", true, "", ",\"channels\":[{\"id\":\"s1\",\"name\":\"Служба\",\"type\":\"tls\","
                                     "\"server\":\"127.0.0.1\",\"port\":1}]");
    });
    auto connect = call("POST", "/connect");
    EXPECT_EQ(connect.status, 502);
    EXPECT_EQ(connect.body, "управление доступно только текущему пользователю Mac\n");
    // A refusal without a text is still a failure.
    auto stop = call("POST", "/stop");
    EXPECT_EQ(stop.status, 502);
    auto j = nlohmann::json::parse(call("GET", "/status").body);
    EXPECT_EQ(j["helper"], true);
    // The name comes from the service's reply and takes the place of the helper's own channel,
    // Первый.
    EXPECT_EQ(j["channels"], nlohmann::json::array({"Служба"}));
    // Both control calls first ask for status to learn the version and then send their op; the
    // last status belongs to the GET request.
    EXPECT_EQ(peer.ops(), (std::vector<std::string>{"status", "start", "status", "stop", "status"}));
}

TEST_F(ControlFakePeer, SlowRepliesAreWaitedForAndSilenceIsReported) {
    // Atomic because the test sets it while the peer's thread reads it.
    std::atomic<bool> silent{false};
    FakePeer peer([&](const nlohmann::json&) {
        if (silent) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return reply("10", true, "", ",\"running\":true,\"active\":0");
    });
    auto j = nlohmann::json::parse(call("GET", "/status").body);
    EXPECT_EQ(j["helper"], true);
    EXPECT_EQ(j["running"], true);
    silent = true;
    auto k = nlohmann::json::parse(call("GET", "/status").body);
    // Once the peer goes silent, the running state from the earlier reply is not carried over.
    EXPECT_EQ(k["helper"], false);
    EXPECT_EQ(k["running"], false);
    EXPECT_EQ(k["message"], "EOF");
    auto stop = call("POST", "/stop");
    EXPECT_EQ(stop.status, 502);
    // The same close without a reply has two wordings: the status route passes on the bare EOF,
    // while the stop route gives a text meant for the user.
    EXPECT_EQ(stop.body, "сервер закрыл соединение\n");
}

// A reply nested far too deep would exhaust the stack of whatever copies it;
// the route reports the service as not answering and the user helper goes on.
TEST_F(ControlFakePeer, DeeplyNestedReplyIsRefusedBeforeItIsBuilt) {
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    FakePeer peer([&](const nlohmann::json&) { return reply("10", true, "", ",\"channels\":[" + deep + "]"); });
    auto res = call("GET", "/status");
    // The route itself still succeeds; the trouble with the service is told inside the body.
    ASSERT_EQ(res.status, 200);
    auto j = nlohmann::json::parse(res.body);
    EXPECT_EQ(j["helper"], false);
    EXPECT_EQ(j["message"], "the service's reply is nested too deep");
    // With no usable reply, the list falls back to the helper's own channels.
    EXPECT_EQ(j["channels"], nlohmann::json::array({"Первый"}));
}

TEST_F(ControlFakePeer, NoServiceAtAll) {
    ::unlink(platform::hostPath("/var/run/velor.sock").c_str());
    auto j = nlohmann::json::parse(call("GET", "/status").body);
    EXPECT_EQ(j["message"], "помощник не установлен");
    // Called without the route, so the error text comes back without the line feed that the route
    // adds to its body.
    Status st = disconnect(app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "помощник не установлен");
}

}  // namespace
}  // namespace velor
