// Framing of the command socket: what makes the service hang up without a reply.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "helper/app.h"
#include "helper/service/command_server.h"
#include "helper/service/operations.h"
#include "helper/tunnel/guard.h"
#include "tests/helper/service/command_server_support.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::ServiceHarness;

// The framing is checked from two sides. ServiceFraming sends raw bytes to a service process and
// looks at whether a reply or a bare close comes back. The InProcessServer tests run the server on
// a thread of the test itself, which lets them shrink limits, move the clock and read the count
// kept for each kind of ending. padded and nested build the inputs whose size or depth matters.
// The last test goes past the socket and hands a command straight to runCommand.
class ServiceFraming : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: connections are made as other users";
    }
};

// The total must be at least 35, the 32 bytes of the head and the 3 of the tail; below that the
// unsigned subtraction wraps round to a huge length. For example, padded(200) holds 165 letters.
std::string padded(size_t total) {
    // A status command padded with an unknown member up to total bytes, line feed included.
    std::string head = "{\"op\":\"status\",\"index\":0,\"pad\":\"";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// The arrays sit one inside the other, so nested(3) is "[[[]]]". Zero levels give an empty string,
// which is no JSON value.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(ServiceFraming, BadInputGetsTheConnectionClosedWithoutReply) {
    ServiceHarness svc;
    // This is 600,000 bytes, well under the 2 MiB that a command may have, so the cases using it
    // are refused for their depth and not for their size.
    const std::string deep = nested(300000);
    struct Case {
        const char* what;
        std::string bytes;
        bool replied;
        bool hangUp = false;
    };
    // The size limit is inclusive: 2,097,152 bytes with the line feed pass, 64 more do not. The
    // object itself counts as a level, so nested(31) inside it makes 32, the deepest accepted. A
    // command ends where its first object closes; that is why the second object has no effect and
    // a missing line feed does no harm.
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
        // Refused at the first level too deep, before authorization and before
        // the rest is read: copying such a value would exhaust the stack.
        {"a config nested 300,000 deep", "{\"op\":\"start\",\"index\":0,\"config\":" + deep + "}\n", false},
        {"a bootstrap nested 300,000 deep", "{\"op\":\"profile\",\"bootstrap\":" + deep + "}\n", false},
        {"a relayed body nested 300,000 deep",
         "{\"op\":\"center_api\",\"api\":{\"method\":\"GET\",\"path\":\"/v1/x\",\"body\":" + deep + "}}\n", false},
        {"nesting at the limit", "{\"op\":\"status\",\"pad\":" + nested(31) + "}\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases go to the same service on connections of their own, so input that damaged the
        // service would also spoil the cases after it.
        auto ex = svc.send(0, c.bytes, c.hangUp);
        // Checked apart from the reply, because a connection that was never made has no reply
        // either and would pass as a refusal.
        EXPECT_TRUE(ex.connected);
        EXPECT_EQ(ex.replied, c.replied) << ex.raw.substr(0, 200);
        if (!c.replied) {
            EXPECT_EQ(ex.raw, "");
        } else {
            EXPECT_EQ(ex.reply["ok"], true);
        }
    }
    EXPECT_TRUE(svc.running());
}

TEST_F(InProcessServer, SilentClientIsDroppedAtTheDeadlineWhileOthersAreServed) {
    ManualClock clock;
    // The manual clock is in place before the server starts, so that the connection's deadline is
    // measured on it from the beginning.
    ScopedClock use(clock);
    CommandServerSettings s;
    // The slice passes in real time. Keeping it short makes the server look at the manual clock
    // again soon after the test has moved it.
    s.pollSlice = std::chrono::milliseconds(5);
    serve(s);

    int idle = connectRoot();
    const char* partial = "{\"op\":";
    ASSERT_EQ(::send(idle, partial, std::strlen(partial), 0), static_cast<ssize_t>(std::strlen(partial)));

    // Another client is answered while the first one sits there.
    int other = connectRoot();
    const char* status = "{\"op\":\"status\",\"index\":0}\n";
    ASSERT_GT(::send(other, status, std::strlen(status), 0), 0);
    std::string reply = readToClose(other);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    ::close(other);

    // A close makes the descriptor readable just as data does, so a poll that returns 0 proves
    // both that nothing was sent and that the connection is still open.
    pollfd p{idle, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "closed before its deadline";
    // The settings leave the deadline at its default, and the two steps bracket it: at 89 seconds
    // the client is still connected, at 91 it has been dropped.
    clock.advance(std::chrono::seconds(89));
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "closed before its deadline";
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(readToClose(idle), "") << "dropped without a reply";
    ::close(idle);
}

// Every way a connection ends is recorded once, as that way and no other, and
// the peer gets what it always got: a reply only when the command was whole.
TEST_F(InProcessServer, EachWayAConnectionEndsIsRecorded) {
    // With wait the client reads until the server closes. With hangUp it shuts only its sending
    // side, so it can still see whether a reply comes. With leave it closes the socket altogether,
    // and the reply has nowhere to go.
    enum class Then { wait, hangUp, leave };
    struct Case {
        const char* what;
        std::function<void(CommandServerSettings&)> settings;
        std::string bytes;
        Then then;
        ConnectionEnd how;
    };
    const auto defaults = [](CommandServerSettings&) {};
    // Each case breaks one limit and leaves the rest at their defaults, so only one ending can
    // apply. The 200 padded bytes exceed a command limit of 64 in one case and a pending budget of
    // 32 in another. Clients connect as root, which is why the trusted limits are the ones
    // lowered. The silent client waits out a real 200 ms, as no manual clock is installed here.
    const std::vector<Case> cases = {
        {"a status", defaults, "{\"op\":\"status\",\"index\":0}\n", Then::wait, ConnectionEnd::replied},
        {"garbage", defaults, "hello there\n", Then::wait, ConnectionEnd::badJSON},
        {"nested too deep", defaults, "{\"op\":\"status\",\"pad\":" + nested(40) + "}\n", Then::wait,
         ConnectionEnd::badJSON},
        {"an object that is no command", defaults, "{\"op\":\"status\",\"index\":\"0\"}\n", Then::wait,
         ConnectionEnd::badCommand},
        {"half an object, then hang-up", defaults, "{\"op\":\"sta", Then::hangUp, ConnectionEnd::hungUp},
        {"over the size limit", [](CommandServerSettings& s) { s.maxCommandBytes = 64; }, padded(200), Then::wait,
         ConnectionEnd::tooLarge},
        {"over the bytes budget", [](CommandServerSettings& s) { s.trustedPendingBytes = 32; }, padded(200), Then::wait,
         ConnectionEnd::overBudget},
        {"no room for another connection", [](CommandServerSettings& s) { s.trustedConnections = 0; }, "", Then::wait,
         ConnectionEnd::noRoom},
        {"silence past the deadline",
         [](CommandServerSettings& s) {
             s.deadline = std::chrono::milliseconds(200);
             s.pollSlice = std::chrono::milliseconds(5);
         },
         "{\"op\":", Then::wait, ConnectionEnd::timedOut},
        {"gone before the reply", defaults, "{\"op\":\"status\",\"index\":0}\n", Then::leave,
         ConnectionEnd::writeFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server of the previous case must be closed and its thread joined before serve starts
        // another in the same members: assigning to a std::thread that is still joinable
        // terminates the process. A new server also starts its counts from zero, which the check
        // for exactly one ending relies on.
        if (server) server->close();
        if (thread.joinable()) thread.join();
        CommandServerSettings s;
        c.settings(s);
        serve(s);
        int fd = connectRoot();
        // The server may close before it has taken all the bytes. MSG_NOSIGNAL turns the SIGPIPE
        // that would kill the test into an error, and the result is dropped because such an early
        // close is a valid outcome.
        if (!c.bytes.empty()) (void)::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        if (c.then == Then::hangUp) ::shutdown(fd, SHUT_WR);
        if (c.then == Then::leave) {
            ::close(fd);
            // With its socket closed the client has nothing left to wait on, so it polls the count
            // instead, for 2000 rounds of 5 ms or about ten seconds. If the ending never comes,
            // the loop runs out and the check below fails.
            for (int i = 0; i < 2000 && server->ended(c.how) == 0; ++i) sleepFor(std::chrono::milliseconds(5));
        } else {
            // The counts are read as soon as the client sees the close, so the server has to
            // record an ending before it closes the connection.
            std::string got = readToClose(fd);
            ::close(fd);
            if (c.how == ConnectionEnd::replied) {
                EXPECT_EQ(got.rfind("{\"ok\":true", 0), 0u) << got;
            } else {
                EXPECT_EQ(got, "") << "closed without a reply";
            }
        }
        // Every ending is looked at, not just the expected one, so a connection counted twice or
        // under a second heading fails as well. The cast relies on the enumerators running from
        // zero without gaps.
        for (size_t i = 0; i < kConnectionEnds; ++i) {
            const auto how = static_cast<ConnectionEnd>(i);
            EXPECT_EQ(server->ended(how), how == c.how ? 1u : 0u) << "ending " << i;
        }
    }
}

TEST_F(InProcessServer, CloseEndsWaitingConnectionsAndRemovesTheSocket) {
    serve({});
    int idle = connectRoot();
    server->close();
    EXPECT_EQ(readToClose(idle), "");
    ::close(idle);
    // The join returns only if close also ends the serving loop, and it comes before the look at
    // the file so that nothing is still running when the path is checked.
    thread.join();
    EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
}

TEST_F(InProcessServer, DumpEngineWritesTheTailIntoTheIncidentJournal) {
    app.engineLog->write("engine said one thing\nand another\n");
    Command cmd;
    cmd.Op = "dump_engine";
    cmd.Reason = "по просьбе помощника";
    Reply r = runCommand(app, 0, [] { return 0u; }, cmd, {});
    EXPECT_TRUE(r.OK) << r.Error;
    std::string incident;
    // The journal's file name carries more than the prefix, so the directory is searched for names
    // that begin with "incident-".
    for (const auto& e : std::filesystem::directory_iterator(dir / "logs"))
        if (e.path().filename().string().rfind("incident-", 0) == 0) incident += test::readFile(e.path().string());
    EXPECT_NE(incident.find("журнал_ядра_при_сбое"), std::string::npos) << incident;
    EXPECT_NE(incident.find("engine said one thing"), std::string::npos) << incident;
    EXPECT_NE(incident.find("and another"), std::string::npos) << incident;
}

}  // namespace
}  // namespace velor
