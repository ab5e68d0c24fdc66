/*
 * Checks the Unix socket on which the user helper is controlled: its permissions, how a second
 * listener or a leftover file at the path is handled, and which users get an answer. listenControl
 * yields a listening descriptor, and PingServer takes it over and serves it on a thread of its
 * own. A request through the path then shows that the socket works and who is behind it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "helper/net/http_server.h"
#include "helper/user/control.h"
#include "tests/support/http_client.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

// A server on the control socket answering GET /ping, as the user helper would.
struct PingServer {
    // Takes ownership of fd, so callers pass a released descriptor. The admission check is set
    // before the thread starts, so no connection is accepted without it.
    explicit PingServer(int fd) : server(handler()) {
        server.admit(peerIsOwnUser);
        th = std::thread([this, fd] { (void)server.serve(fd); });
    }
    // Stop has to come before join, because the thread stays inside serve() until the server is
    // told to end.
    ~PingServer() {
        server.stop();
        th.join();
    }
    static http::Handler handler() {
        return [](const http::Request&) { return http::Response::ok(); };
    }
    http::Server server;
    std::thread th;
};

TEST(ControlSocket, OwnerOnlyWithoutTouchingTheUmask) {
    test::TempDir dir;
    std::string path = dir / "control.sock";
    // umask can only be read by setting it. This call fixes a known 022, and the second one
    // returns whatever listenControl left behind.
    mode_t before = ::umask(022);
    auto fd = listenControl(path);
    mode_t after = ::umask(022);
    ::umask(before);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(after, 022u);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // With a umask of 022 a plain bind would give 0755, so the mode must have been set by
    // listenControl itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No private directory is left behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
    PingServer s(fd->release());
    auto r = test::unixRequest(path, "GET", "/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(ControlSocket, SecondListenerFindsTheFirstServing) {
    test::TempDir dir;
    std::string path = dir / "control.sock";
    auto fd = listenControl(path);
    ASSERT_TRUE(fd) << fd.error().message;
    PingServer s(fd->release());
    // The attempt must leave the path alone: the request below still has to reach the first
    // server.
    auto second = listenControl(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "помощник уже запущен");
    auto r = test::unixRequest(path, "GET", "/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(ControlSocket, StaleFilesAreReplaced) {
    test::TempDir dir;
    std::string path = dir / "control.sock";
    {
        // A socket whose server is gone.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Binding creates the file and closing does not remove it, so the path stays with nobody
        // listening behind it.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    auto fd = listenControl(path);
    ASSERT_TRUE(fd) << fd.error().message;
    fd->reset();
    test::writeFile(path, "plain file");
    auto again = listenControl(path);
    ASSERT_TRUE(again) << again.error().message;
    again->reset();
}

TEST(ControlSocket, OtherUsersAreDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string path = dir / "control.sock";
    auto fd = listenControl(path);
    ASSERT_TRUE(fd) << fd.error().message;
    ::chmod(path.c_str(), 0666);  // let the other user reach the socket at all
    PingServer s(fd->release());
    // Only the calling thread exists in the child, so the server keeps running in the parent. The
    // child leaves through _exit, which skips the destructors and test code it inherited.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit codes tell the outcomes apart: 3 for a failed user change, 4 for no connection, 1
        // for a reply received and 0 for none.
        if (::setuid(65534) != 0) ::_exit(3);
        int c = test::connectUnix(path);
        if (c < 0) ::_exit(4);
        test::sendAll(c, "GET /ping HTTP/1.0\r\n\r\n");
        auto r = test::readReply(c, 5000);
        ::_exit(r ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got a reply";
    // Dropping the other user's connection must not stop the server for its owner.
    auto mine = test::unixRequest(path, "GET", "/ping");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
}

}  // namespace
}  // namespace velor
