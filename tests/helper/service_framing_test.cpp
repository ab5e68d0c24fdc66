// Framing of the command socket: what makes the service hang up without a reply.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/clock.h"
#include "helper/app.h"
#include "helper/command_server.h"
#include "helper/tunnel/guard.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::ServiceHarness;

// A skip raised in SetUp keeps the test body from running, so the tests of this fixture need no
// check of their own.
class ServiceFraming : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: connections are made as other users";
    }
};

std::string padded(size_t total) {
    // A status command padded with an unknown member up to total bytes, line feed included.
    std::string head = "{\"op\":\"status\",\"index\":0,\"pad\":\"";
    std::string tail = "\"}\n";
    // The two ends take 32 and 3 bytes, so total must be at least 35 or the unsigned subtraction
    // wraps. For 2 MiB, which is 2,097,152 bytes, this puts in 2,097,117 letters.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ServiceFraming, BadInputGetsTheConnectionClosedWithoutReply) {
    // One service takes all the rows in turn, so an input that brought it down would also show in
    // the rows after it and in the final check.
    ServiceHarness svc;
    struct Case {
        const char* what;
        std::string bytes;
        bool replied;
        // Set for the unfinished object, where the service would otherwise keep waiting for the
        // rest until its deadline.
        bool hangUp = false;
    };
    // The size rows stand on both sides of the limit: exactly 2 MiB with the line feed is
    // answered, 64 bytes more is not. The last row has no line feed at all, which shows that the
    // end of the object is enough to start the command.
    const std::vector<Case> cases = {
        {"garbage", "hello there\n", false},
        {"an array", "[1,2]\n", false},
        {"a member of the wrong type", "{\"op\":\"status\",\"index\":\"0\"}\n", false},
        {"a fractional index", "{\"op\":\"status\",\"index\":1.5}\n", false},
        {"half an object, then hang-up", "{\"op\":\"sta", false, true},
        {"over the size limit", padded(2 * 1024 * 1024 + 64), false},
        {"just within the limit", padded(2 * 1024 * 1024), true},
        {"two objects: the first counts", "{\"op\":\"status\"}{\"op\":\"reset_owner\"}\n", true},
        {"unknown members are ignored", "{\"op\":\"status\",\"colour\":\"blue\",\"index\":0}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ex = svc.send(0, c.bytes, c.hangUp);
        EXPECT_TRUE(ex.connected);
        EXPECT_EQ(ex.replied, c.replied) << ex.raw.substr(0, 200);
        if (!c.replied) {
            // An empty raw text also rules out a partial or unreadable answer before the close.
            EXPECT_EQ(ex.raw, "");
        } else {
            EXPECT_EQ(ex.reply["ok"], true);
        }
    }
    EXPECT_TRUE(svc.running());
}

// The server object in this process, on a socket of its own, with the test's clock.
class InProcessServer : public ::testing::Test {
protected:
    void SetUp() override {
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "daemon");
        app.engineLog = std::make_shared<EngineTail>(Journal::open(dir / "logs", "incident"));
        app.guard = std::make_shared<Guard>(app);
        socketPath = dir / "velor.sock";
    }
    // The socket is listening before the thread starts, so a test may connect right after this
    // returns. If listen fails, the assertion leaves this method without a thread, which TearDown
    // allows for.
    void serve(CommandServerSettings s) {
        server = std::make_unique<CommandServer>(app, s);
        // A fixed console user keeps the outcome from depending on who is logged in to the
        // machine.
        server->consoleUID = [] { return 0u; };
        ASSERT_TRUE(server->listen(socketPath));
        thread = std::thread([this] { server->serve(); });
    }
    // Closing comes first because it is what makes serve() return; joining before it would wait
    // for good. A test may have closed the server and joined the thread itself, so close() has to
    // bear a second call and the join is conditional.
    void TearDown() override {
        if (server) server->close();
        if (thread.joinable()) thread.join();
    }
    int connectRoot() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    // What the server sends until it closes; the wait is bounded only to keep a broken server from hanging the suite.
    static std::string readToClose(int fd) {
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The marker makes a timeout differ from a clean close with no data, so a comparison
            // with the empty string fails as it should.
            if (::poll(&p, 1, 20000) <= 0) return got + "<no close>";
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }

    // Members are destroyed from the last to the first, so the server goes before the app and the
    // directory it works on.
    test::TempDir dir;
    App app;
    std::string socketPath;
    std::unique_ptr<CommandServer> server;
    std::thread thread;
};

TEST_F(InProcessServer, SilentClientIsDroppedAtTheDeadlineWhileOthersAreServed) {
    ManualClock clock;
    ScopedClock use(clock);
    CommandServerSettings s;
    // The slice is far shorter than the 50 ms real waits below, which leaves the server time to
    // act on a clock that has been moved.
    s.pollSlice = std::chrono::milliseconds(5);
    serve(s);

    int idle = connectRoot();
    // An unfinished object, so the server has nothing to run and keeps waiting for more bytes.
    const char* partial = "{\"op\":";
    ASSERT_EQ(::send(idle, partial, std::strlen(partial), 0), static_cast<ssize_t>(std::strlen(partial)));

    // Another client is answered while the first one sits there.
    int other = connectRoot();
    const char* status = "{\"op\":\"status\",\"index\":0}\n";
    ASSERT_GT(::send(other, status, std::strlen(status), 0), 0);
    // Reading to the end works here because the server closes the connection once it has replied.
    std::string reply = readToClose(other);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    ::close(other);

    pollfd p{idle, POLLIN, 0};
    // A poll result of 0 means neither data nor a hang-up, so the connection is still open.
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "closed before its deadline";
    clock.advance(std::chrono::seconds(89));
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "closed before its deadline";
    // The manual clock now stands at 91 seconds after the connection, against 89 at the check
    // before, so the deadline must fall between the two.
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(readToClose(idle), "") << "dropped without a reply";
    ::close(idle);
}

TEST_F(InProcessServer, CloseEndsWaitingConnectionsAndRemovesTheSocket) {
    serve({});
    int idle = connectRoot();
    server->close();
    EXPECT_EQ(readToClose(idle), "");
    ::close(idle);
    // The socket path is looked at after serve() has returned, when the closing is complete.
    thread.join();
    EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
}

TEST_F(InProcessServer, DumpEngineWritesTheTailIntoTheIncidentJournal) {
    app.engineLog->write("engine said one thing\nand another\n");
    Command cmd;
    cmd.Op = "dump_engine";
    cmd.Reason = "по просьбе помощника";
    // The command is run directly, with no socket or server thread, as root and with root as the
    // console user.
    Reply r = runCommand(app, 0, [] { return 0u; }, cmd, {});
    EXPECT_TRUE(r.OK) << r.Error;
    std::string incident;
    // The journal picks the file name, so the files are found by their prefix and read together.
    for (const auto& e : std::filesystem::directory_iterator(dir / "logs"))
        if (e.path().filename().string().rfind("incident-", 0) == 0) incident += test::readFile(e.path().string());
    EXPECT_NE(incident.find("журнал_ядра_при_сбое"), std::string::npos) << incident;
    EXPECT_NE(incident.find("engine said one thing"), std::string::npos) << incident;
    EXPECT_NE(incident.find("and another"), std::string::npos) << incident;
}

}  // namespace
}  // namespace velor
