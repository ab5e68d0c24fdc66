// The raw command-socket client against fake services and the real one.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "helper/app.h"
#include "helper/daemon_client.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

// Returns a socket that is already listening, or -1 when bind or listen fails, so a caller that
// goes on to accept has to look at the result first.
int listenAt(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, which keeps the
    // path terminated at any length.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
}

// Reads what a client sent until its line feed or hang-up.
std::string readRequest(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The ten seconds bound one wait, not the whole request; on a timeout the bytes gathered
        // so far are returned as they are.
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find('\n') != std::string::npos) break;
    }
    return got;
}

// A one-connection fake service run by root in this process.
class FakeService {
public:
    // Listening starts in the initialiser list, before the thread exists, so a client can connect
    // as soon as the constructor returns even if accept has not been reached.
    FakeService(std::string path, std::string answer, bool hold = false)
        : fd_(listenAt(path)), answer_(std::move(answer)), hold_(hold) {
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            request = readRequest(c);
            if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            // A second read keeps the connection open with nothing sent, which forces the client
            // to run into its own time limit instead of an end of stream.
            if (hold_) readRequest(c);  // until the client gives up
            ::close(c);
        });
    }
    ~FakeService() {
        ::shutdown(fd_, SHUT_RDWR);
        // The thread uses fd_ and writes request, so it has to end before the descriptor is closed
        // and the members are destroyed.
        thread_.join();
        ::close(fd_);
    }
    // Filled in before the answer is sent, so a test should look at it after its exchange has
    // returned a reply.
    std::string request;

private:
    int fd_;
    std::string answer_;
    bool hold_;
    std::thread thread_;
};

Command opNamed(const std::string& name) {
    Command c;
    c.Op = name;
    return c;
}

// Folds both outcomes into one string; success gets its own marker because a refusal may carry an
// empty message and must still count as a failure.
std::string errorOf(const Result<Reply>& r) { return r ? std::string("<ok>") : r.error().message; }

TEST(ServiceClient, ExchangeOutcomes) {
    struct Case {
        const char* what;
        std::string answer;
        bool hold;
        std::string error;  // "<ok>" when the call succeeds
    };
    // The nested row is balanced, valid JSON of 600,000 brackets, so it is the depth and not a
    // syntax error that gets it refused. A close before the first byte and one in the middle of a
    // reply are told apart.
    const std::vector<Case> cases = {
        {"closed without a reply", "", false, "EOF"},
        {"closed mid-reply", "{\"ok\":tr", false, "unexpected EOF"},
        {"not JSON", "ok\n", false, "invalid character in the service's reply"},
        {"nested 300,000 deep", "{\"ok\":true,\"api\":{\"data\":" + std::string(300000, '[') + std::string(300000, ']') + "}}\n",
         false, "the service's reply is nested too deep"},
        {"refusal", "{\"ok\":false,\"error\":\"нельзя\",\"version\":\"10\"}\n", false, "нельзя"},
        {"refusal without text", "{\"ok\":false,\"version\":\"10\"}\n", false, ""},
        {"silence", "", true, "i/o timeout"},
        {"success", "{\"ok\":true,\"running\":true,\"active\":1,\"version\":\"10\"}\n", false, "<ok>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        FakeService fake(dir / "s.sock", c.answer, c.hold);
        // The 300 ms limit matters to the silent row, whose service holds the connection open; the
        // other rows end by a reply or a close.
        auto r = daemonExchange(dir / "s.sock", opNamed("stop"), std::chrono::milliseconds(300));
        EXPECT_EQ(errorOf(r), c.error);
        if (r) {
            EXPECT_TRUE(r->Running);
            EXPECT_EQ(r->Active, 1);
        }
    }
}

TEST(ServiceClient, SendsOneLineInFieldOrder) {
    test::TempDir dir;
    FakeService fake(dir / "s.sock", "{\"ok\":true,\"version\":\"10\"}\n");
    Command c = opNamed("start");
    c.Index = 2;
    c.Secret = std::string(48, 'a');
    // The exchange must succeed before the request is compared, since the reply proves that the
    // service has read the line.
    ASSERT_TRUE(daemonExchange(dir / "s.sock", c, std::chrono::seconds(5)));
    // Comparing whole bytes pins the member order, the closing line feed and the leaving out of
    // members that were not set, such as the token.
    EXPECT_EQ(fake.request, "{\"op\":\"start\",\"index\":2,\"secret\":\"" + std::string(48, 'a') + "\"}\n");
}

TEST(ServiceClient, NoServiceIsNotInstalled) {
    test::TempDir dir;
    auto r = daemonExchange(dir / "absent.sock", opNamed("status"), std::chrono::seconds(5));
    EXPECT_EQ(errorOf(r), "помощник не установлен");
}

// A service socket opened by an ordinary user must not receive tokens or the engine secret.
TEST(ServiceClient, SecretsGoOnlyToARootService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor as another user";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string path = dir / "impostor.sock";
    for (const char* name : {"credential_write", "status"}) {
        SCOPED_TRACE(name);
        // The pipe carries one byte when the child is listening, then whatever the client sent to
        // it, and ends when the child exits.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(report[0]);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups or its group id.
            if (::setgroups(0, nullptr) != 0 || ::setgid(501) != 0 || ::setuid(501) != 0) ::_exit(3);
            int fd = listenAt(path);
            if (fd < 0) ::_exit(4);
            (void)!::write(report[1], "L", 1);  // listening
            int c = ::accept(fd, nullptr, nullptr);
            std::string got = readRequest(c);
            (void)!::write(report[1], got.data(), got.size());
            const char* answer = "{\"ok\":true,\"version\":\"10\"}\n";
            (void)!::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
            ::close(c);
            ::unlink(path.c_str());
            ::_exit(0);
        }
        ::close(report[1]);
        char ready = 0;
        // A child that failed exits with 3 or 4 without writing, and as the parent has closed its
        // own write end, this read then returns 0 and the test fails instead of hanging.
        ASSERT_EQ(::read(report[0], &ready, 1), 1);
        Command c = opNamed(name);
        c.Token = "device-token-of-the-user";
        auto r = daemonExchange(path, c, std::chrono::seconds(5));
        std::string received;
        char buf[4096];
        for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
        ::close(report[0]);
        int raw = 0;
        ::waitpid(child, &raw, 0);
        // A plain status may go to a service run by another user, while credential_write must be
        // refused before the token leaves the client. In that case the child sees a hang-up and
        // reports nothing that contains the token.
        if (std::string(name) == "status") {
            EXPECT_TRUE(r) << errorOf(r);
            EXPECT_NE(received.find("\"op\":\"status\""), std::string::npos);
        } else {
            EXPECT_FALSE(r);
            EXPECT_EQ(errorOf(r), "системный помощник не подтверждён: сокет открыт не root");
            EXPECT_EQ(received.find("device-token"), std::string::npos) << received;
        }
    }
}

TEST(ServiceClient, OutdatedServiceIsSentNothingButStatus) {
    UserApp app;
    std::vector<std::string> sent;
    // Takes the place of the socket and records the ops, so the list shows exactly what
    // daemonCommand tried to send.
    app.daemonRPC = [&](const Command& c) -> Result<Reply> {
        sent.push_back(c.Op);
        Reply r;
        r.OK = true;
        r.Version = "8";
        return r;
    };
    // The reply to the preliminary status names version 8, which makes daemonCommand give up
    // before stop is sent.
    auto r = daemonCommand(app, opNamed("stop"));
    EXPECT_EQ(errorOf(r), "обновите системный помощник перед управлением соединением");
    EXPECT_EQ(sent, (std::vector<std::string>{"status"}));

    sent.clear();
    auto st = daemonCommand(app, opNamed("status"));
    EXPECT_TRUE(st);
    EXPECT_EQ(sent, (std::vector<std::string>{"status"})) << "status itself is not gated";
}

TEST(ServiceClient, TalksToTheRealService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as root";
    test::ServiceHarness svc;
    ASSERT_TRUE(svc.running());
    auto st = daemonExchange(svc.socketPath(), opNamed("status"), std::chrono::seconds(5));
    ASSERT_TRUE(st) << errorOf(st);
    EXPECT_TRUE(st->PersistentCenterRoute);
    EXPECT_TRUE(st->CenterRouting);
    EXPECT_EQ(st->Channels.size(), 2u);
    // A status reply lists the channels but leaves their passwords out.
    EXPECT_TRUE(st->Channels[0].Password.empty());
    auto reset = daemonExchange(svc.socketPath(), opNamed("dump_engine"), std::chrono::seconds(5));
    EXPECT_TRUE(reset) << errorOf(reset);
}

}  // namespace
}  // namespace velor
