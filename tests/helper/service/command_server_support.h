// The command server in this process, on a socket of its own: shared by the
// framing and bounds tests of the command socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "helper/app.h"
#include "helper/journal.h"
#include "helper/service/command_server.h"
#include "helper/tail.h"
#include "helper/tunnel/guard.h"
#include "tests/support/paths.h"

namespace velor {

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
    void serve(CommandServerSettings s) {
        server = std::make_unique<CommandServer>(app, s);
        server->consoleUID = [this] { return console.load(); };
        ASSERT_TRUE(server->listen(socketPath));
        thread = std::thread([this] { server->serve(); });
    }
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
            if (::poll(&p, 1, 20000) <= 0) return got + "<no close>";
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }

    test::TempDir dir;
    std::atomic<uint32_t> console{0};  // who is at the console as the server sees it
    ServiceApp app;
    std::string socketPath;
    std::unique_ptr<CommandServer> server;
    std::thread thread;
};

}  // namespace velor
