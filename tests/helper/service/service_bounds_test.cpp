// What one local user can make the command socket hold: connections, bytes of
// unfinished commands, and the command lock. Whoever may act always gets through.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "helper/journal.h"
#include "helper/service/command_server.h"
#include "helper/service/operations.h"
#include "tests/helper/service/command_server_support.h"
#include "tests/support/held_connections.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::HeldConnections;

constexpr const char* kBoundsNotConsole = "управление доступно только текущему пользователю Mac";
const std::string kStatus = "{\"op\":\"status\",\"index\":0}\n";

// A command that never ends: its object is still open after bytes bytes.
std::string unfinished(size_t bytes) {
    std::string head = "{\"op\":\"status\",\"pad\":\"";
    return head + std::string(bytes - head.size(), 'a');
}

class CommandBounds : public InProcessServer {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: connections are made as other users";
        InProcessServer::SetUp();
        ::chmod(dir.path().c_str(), 0755);  // other users reach the socket
    }
    // The reply to a status command from root, which always finds room.
    std::string rootStatus() {
        int fd = connectRoot();
        EXPECT_EQ(::send(fd, kStatus.data(), kStatus.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kStatus.size()));
        std::string reply = readToClose(fd);
        ::close(fd);
        return reply;
    }
};

TEST_F(CommandBounds, ConnectionsOverTheirBudgetAreClosedAtOnce) {
    CommandServerSettings s;
    s.connectionsPerUser = 4;
    s.connections = 6;
    serve(s);
    HeldConnections first(1001, socketPath, 10);
    ASSERT_EQ(first.connected(), 10u);
    EXPECT_EQ(first.waitClosed(6), 6u) << "four per user";
    HeldConnections second(1002, socketPath, 5);
    ASSERT_EQ(second.connected(), 5u);
    EXPECT_EQ(second.waitClosed(3), 3u) << "six together";

    // Root and the console user draw on a budget of their own.
    EXPECT_EQ(rootStatus().rfind("{\"ok\":true", 0), 0u);
    console = 1003;
    auto ex = test::exchangeAs(1003, socketPath, kStatus);
    ASSERT_TRUE(ex.replied) << ex.raw;
    EXPECT_EQ(ex.reply["ok"], true);
    // A user who may do nothing finds no room left, and when it does it is refused.
    auto other = test::exchangeAs(1004, socketPath, kStatus);
    EXPECT_FALSE(other.replied);
    EXPECT_EQ(first.closedByServer(), 6u) << "the connections that found room stay open";
    EXPECT_EQ(second.closedByServer(), 3u);
}

TEST_F(CommandBounds, TrustedUsersHaveRoomEachOfTheirOwn) {
    CommandServerSettings s;
    s.trustedPerUser = 3;
    s.trustedConnections = 6;
    serve(s);
    console = 1003;
    HeldConnections root(0, socketPath, 5);
    EXPECT_EQ(root.waitClosed(2), 2u);
    // Root's flood leaves the console user the room it has of its own.
    auto ex = test::exchangeAs(1003, socketPath, kStatus);
    ASSERT_TRUE(ex.replied) << ex.raw;
    EXPECT_EQ(ex.reply["ok"], true);
}

TEST_F(CommandBounds, UnfinishedCommandsShareOneMemoryBudget) {
    CommandServerSettings s;
    s.pendingBytes = 100000;
    serve(s);
    // Any two of these hold more than the budget: all but one are closed.
    HeldConnections heavy(1001, socketPath, 3, unfinished(90000));
    ASSERT_EQ(heavy.connected(), 3u);
    EXPECT_EQ(heavy.waitClosed(2), 2u);
    // Root's commands do not draw on it.
    int fd = connectRoot();
    std::string big = unfinished(90000) + "\"}\n";
    ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    std::string reply = readToClose(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(heavy.closedByServer(), 2u);
}

// --- the command lock

Command op(const std::string& name) {
    Command c;
    c.Op = name;
    return c;
}

TEST_F(CommandBounds, RefusalNeverWaitsForTheCommandLock) {
    console = 501;
    std::function<uint32_t()> consoleNow = [this] { return console.load(); };
    // Declared before the lock, so that a failed check releases the lock before waiting for them.
    std::future<Reply> refused, queued;
    std::unique_lock running(app.commandMu);  // a start in progress
    refused = std::async(std::launch::async, [&] { return runCommand(app, 502, consoleNow, op("stop"), {}); });
    queued = std::async(std::launch::async, [&] { return runCommand(app, 501, consoleNow, op("start"), {}); });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited behind the lock";
    Reply r = refused.get();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, kBoundsNotConsole);
    EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    running.unlock();
    // The allowed command then runs as it would have: no channel list, no start.
    Reply started = queued.get();
    EXPECT_FALSE(started.OK);
    EXPECT_EQ(started.Error, "канал не найден");
}

TEST_F(CommandBounds, AuthorizedAgainOnceTheLockIsHeld) {
    console = 501;
    std::atomic<int> asked{0};
    std::function<uint32_t()> consoleSeen = [&] {
        ++asked;
        return console.load();
    };
    std::future<Reply> waiting;
    std::unique_lock running(app.commandMu);
    waiting = std::async(std::launch::async, [&] { return runCommand(app, 501, consoleSeen, op("dump_engine"), {}); });
    // Past the first check, the command waits for the lock; meanwhile the console changes hands.
    test::within(std::chrono::seconds(5), [&] { return asked.load() != 0; });
    ASSERT_EQ(asked.load(), 1);
    console = 502;
    running.unlock();
    Reply r = waiting.get();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, kBoundsNotConsole);
    bool journalled = false;
    readJournalLines(dir / "logs", "daemon", [&](std::string_view l) { journalled |= l.find("команда") != std::string_view::npos; });
    EXPECT_FALSE(journalled) << "a refused command is not journalled";
}

// --- the whole service

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

TEST(ServiceFlood, ConsoleUserIsAnsweredWithinASecond) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: connections are made as other users";
    test::ServiceHarness svc;
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    svc.setConsoleOwner(501);
    // Idle connections by the thousand from one user, and unfinished commands
    // of nearly 2 MiB from another.
    HeldConnections idle(1001, svc.socketPath(), 20000);
    HeldConnections heavy(1002, svc.socketPath(), 300, unfinished(2 * 1024 * 1024 - 16));
    EXPECT_GT(idle.connected(), 1000u);

    auto began = std::chrono::steady_clock::now();
    auto ex = test::exchangeAs(501, svc.socketPath(), kStatus, false, std::chrono::seconds(5));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ex.replied) << ex.raw;
    EXPECT_EQ(ex.reply["ok"], true);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(svc.commandOp(0, "status").reply["ok"], true);
    EXPECT_LT(openDescriptors(svc.pid()), 200u) << "the flood is not held";
    EXPECT_TRUE(svc.running());
}

}  // namespace
}  // namespace velor
