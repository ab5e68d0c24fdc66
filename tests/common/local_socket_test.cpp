// Unix stream sockets on a path: what listening makes of the path and of what
// stood there, and how connecting ends when nobody is there or nobody accepts.
#include "common/local_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/paths.h"

namespace velor {
namespace {

using std::chrono::milliseconds;

// A socket file whose server is gone.
void leaveStaleSocket(const std::string& path) {
    // The listener closes when l goes out of scope, but its socket file stays behind, and that is
    // the stale socket the callers want.
    LocalSocket l = listenLocal(path, {});
    ASSERT_TRUE(l) << l.code;
}

// What stands at a path itself, with the file type split from the permission bits so that each can
// be compared alone.
struct Stat {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;
    uid_t uid = 0;
};

Stat lstatOf(const std::string& path) {
    struct stat st {};
    // lstat looks at a link and not at its target, which is how a replaced link can be told from
    // one written through. On failure exists stays false.
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<mode_t>(st.st_mode & S_IFMT), static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

// The flag has to match the command: FD_CLOEXEC is read with F_GETFD, O_NONBLOCK with F_GETFL.
bool hasFlag(int fd, int getCmd, int flag) { return (::fcntl(fd, getCmd) & flag) != 0; }

TEST(LocalSocket, AddressHoldsAPathUpToItsTerminator) {
    sockaddr_un a;
    // The terminator needs a place too, so room - 1 characters are the most that fit and room is
    // the first length refused.
    const size_t room = sizeof a.sun_path;
    const struct {
        size_t length;
        bool fits;
    } cases[] = {{1, true}, {room - 1, true}, {room, false}, {room + 40, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The slash counts towards the length, so a length of 1 gives just "/".
        std::string path = "/" + std::string(c.length - 1, 'p');
        EXPECT_EQ(fillAddress(a, path), c.fits);
        EXPECT_EQ(a.sun_family, AF_UNIX);
        if (c.fits) {
            EXPECT_EQ(std::string(a.sun_path), path);
        } else {
            // A refused path must leave the address empty. A shortened one would name some other
            // file.
            EXPECT_EQ(a.sun_path[0], '\0');
        }
    }
}

TEST(LocalSocket, ListenSetsTheModeAskedForAndIsOwnedByThisUser) {
    test::TempDir dir;
    // The masks are chosen so that the mode cannot come from the umask alone. A socket bound under
    // 022 starts as 0755 on Linux, which is neither 0600 nor 0666, and under 077 as 0700, not
    // 0640. The ownerOnlyBind cases check that a narrower bind does not change the final mode:
    // 0666 must still come out as 0666.
    const struct {
        mode_t mode;
        bool ownerOnlyBind;
        mode_t umask;
    } cases[] = {{0600, false, 022}, {0666, false, 022}, {0640, false, 077}, {0600, true, 0}, {0666, true, 022}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " ownerOnly " << c.ownerOnlyBind);
        std::string path = dir / ("s" + std::to_string(n++));
        mode_t before = ::umask(c.umask);
        LocalSocket l = listenLocal(path, {.mode = c.mode, .ownerOnlyBind = c.ownerOnlyBind});
        // The umask can only be read by setting it, so this one call restores the old mask and
        // also returns the one listenLocal left behind.
        mode_t after = ::umask(before);
        ASSERT_TRUE(l) << static_cast<int>(l.failed) << " " << l.code;
        EXPECT_EQ(after, c.umask) << "the mask is put back";
        Stat st = lstatOf(path);
        EXPECT_EQ(st.type, static_cast<mode_t>(S_IFSOCK));
        EXPECT_EQ(st.mode, c.mode);
        EXPECT_EQ(st.uid, ::geteuid());
        EXPECT_TRUE(hasFlag(l.fd.get(), F_GETFD, FD_CLOEXEC));
        // A socket that is bound but not listening would refuse this, so the connect shows that
        // both steps were done.
        LocalSocket c2 = connectLocal(path, steadyNow() + milliseconds(500));
        EXPECT_TRUE(c2) << "listening";
    }
}

TEST(LocalSocket, WhatStandsAtThePathIsReplacedOnlyWhenAsked) {
    enum class There { nothing, staleSocket, file, link, directory };
    // failed names the step that stopped the call, and code holds its errno. Without replace, bind
    // finds the name taken whatever stands there. With replace, a directory is the one thing here
    // that cannot be removed, so the call stops before bind.
    const struct {
        const char* what;
        There there;
        bool replace;
        LocalStep failed;
        int code;
    } cases[] = {
        {"nothing, replacing", There::nothing, true, LocalStep::none, 0},
        {"nothing", There::nothing, false, LocalStep::none, 0},
        {"a stale socket, replacing", There::staleSocket, true, LocalStep::none, 0},
        {"a stale socket", There::staleSocket, false, LocalStep::bind, EADDRINUSE},
        {"a file, replacing", There::file, true, LocalStep::none, 0},
        {"a file", There::file, false, LocalStep::bind, EADDRINUSE},
        {"a link, replacing", There::link, true, LocalStep::none, 0},
        {"a link", There::link, false, LocalStep::bind, EADDRINUSE},
        {"a directory, replacing", There::directory, true, LocalStep::remove, EISDIR},
        {"a directory", There::directory, false, LocalStep::bind, EADDRINUSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir / "s.sock";
        const std::string target = dir / "target";
        // The target is written in every case, so the link never dangles and a write through it
        // would show in the last check.
        test::writeFile(target, "kept");
        switch (c.there) {
            case There::nothing: break;
            case There::staleSocket: leaveStaleSocket(path); break;
            case There::file: test::writeFile(path, "plain file"); break;
            case There::link: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
            case There::directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
        }
        // Taken before listening, so that a refused call can be compared with what was there.
        const Stat was = lstatOf(path);
        LocalSocket l = listenLocal(path, {.replace = c.replace});
        EXPECT_EQ(l.failed, c.failed);
        EXPECT_EQ(l.code, c.code);
        EXPECT_EQ(static_cast<bool>(l), c.failed == LocalStep::none);
        const Stat now = lstatOf(path);
        ASSERT_TRUE(now.exists);
        if (l) {
            EXPECT_EQ(now.type, static_cast<mode_t>(S_IFSOCK));
        } else {
            EXPECT_EQ(now.type, was.type) << "what stood there is left as it was";
        }
        EXPECT_EQ(test::readFile(target), "kept") << "a link's target is never touched";
    }
}

TEST(LocalSocket, APathTooLongIsRefusedBeforeAnythingIsMade) {
    test::TempDir dir;
    sockaddr_un a;
    // The file name alone already fills sun_path, so the path is too long wherever the temporary
    // directory lies.
    const std::string path = dir / std::string(sizeof a.sun_path, 'x');
    // Even with replace set, the length has to be checked before the path is touched.
    LocalSocket l = listenLocal(path, {.replace = true});
    EXPECT_FALSE(l);
    EXPECT_EQ(l.failed, LocalStep::address);
    EXPECT_EQ(l.code, ENAMETOOLONG);
    LocalSocket c = connectLocal(path, steadyNow() + milliseconds(100));
    EXPECT_FALSE(c);
    EXPECT_EQ(c.failed, LocalStep::address);
    EXPECT_EQ(c.code, ENAMETOOLONG);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LocalSocket, ConnectingToNobodyIsRefusedAtOnce) {
    test::TempDir dir;
    const std::string stale = dir / "stale.sock";
    leaveStaleSocket(stale);
    test::writeFile(dir / "file", "not a socket");
    const struct {
        const char* what;
        std::string path;
        int code;
    } cases[] = {
        {"no file", dir / "none.sock", ENOENT},
        {"a socket nobody serves", stale, ECONNREFUSED},
        {"a plain file", dir / "file", ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MonoTime start = steadyNow();
        // The deadline is five seconds away but the answer must come within one, which shows that
        // these errors are not retried until time runs out.
        LocalSocket s = connectLocal(c.path, start + std::chrono::seconds(5));
        EXPECT_FALSE(s);
        EXPECT_EQ(s.failed, LocalStep::connect);
        EXPECT_EQ(s.code, c.code);
        EXPECT_LT(steadyNow() - start, std::chrono::seconds(1)) << "not waited for";
    }
}

TEST(LocalSocket, AcceptedAndConnectedEndsAreCloseOnExec) {
    test::TempDir dir;
    const std::string path = dir / "s.sock";
    LocalSocket l = listenLocal(path, {});
    ASSERT_TRUE(l);
    LocalSocket c = connectLocal(path, steadyNow() + milliseconds(500));
    ASSERT_TRUE(c) << c.code;
    EXPECT_TRUE(hasFlag(c.fd.get(), F_GETFD, FD_CLOEXEC));
    EXPECT_TRUE(hasFlag(c.fd.get(), F_GETFL, O_NONBLOCK));
    Fd a = acceptLocal(l.fd.get());
    ASSERT_TRUE(a.open());
    EXPECT_TRUE(hasFlag(a.get(), F_GETFD, FD_CLOEXEC));
    // One byte sent through shows that the accepted descriptor is the other end of this very
    // connection. It fits the socket buffer, so the non-blocking send need not wait.
    ASSERT_EQ(::send(c.fd.get(), "x", 1, MSG_NOSIGNAL), 1);
    char got = 0;
    EXPECT_EQ(::recv(a.get(), &got, 1, 0), 1);
    EXPECT_EQ(got, 'x');
    l.fd.reset();
    // The failure is told by an Fd that is not open, with the reason left in errno, so errno must
    // survive the return.
    Fd none = acceptLocal(-1);
    EXPECT_FALSE(none.open());
    EXPECT_EQ(errno, EBADF);
}

TEST(LocalSocket, AListenerThatNeverAcceptsEndsTheConnectByTheDeadline) {
    test::TempDir dir;
    const std::string path = dir / "s.sock";
    // A backlog of 0 can still queue a connection, and how many is up to the kernel. The loop
    // below therefore connects until it is turned away instead of assuming a number.
    LocalSocket l = listenLocal(path, {.backlog = 0});
    ASSERT_TRUE(l);
    // Fill the backlog: nobody ever accepts.
    std::vector<LocalSocket> held;
    for (int i = 0; i < 64; ++i) {
        // The deadline is already now, and report gives a full backlog back as EAGAIN, so the loop
        // does not stall on its last attempt.
        LocalSocket c = connectLocal(path, steadyNow(), FullBacklog::report);
        if (!c) {
            ASSERT_EQ(c.code, EAGAIN);
            break;
        }
        held.push_back(std::move(c));
    }
    ASSERT_LT(held.size(), 64u) << "the backlog never filled";
    // Both ways end in EAGAIN and differ in time. report must come back within 1000 ms although
    // 2000 were allowed; retry must use up its 300 ms and be done before 1300.
    const struct {
        FullBacklog full;
        milliseconds limit;
        milliseconds atLeast;
    } cases[] = {
        {FullBacklog::report, milliseconds(2000), milliseconds(0)},
        {FullBacklog::retry, milliseconds(300), milliseconds(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.count());
        const MonoTime start = steadyNow();
        LocalSocket s = connectLocal(path, start + c.limit, c.full);
        const auto took = steadyNow() - start;
        EXPECT_FALSE(s);
        EXPECT_EQ(s.failed, LocalStep::connect);
        EXPECT_EQ(s.code, EAGAIN);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.atLeast + milliseconds(1000)) << "ended by the deadline";
    }
    // Room again once what waits is taken: the next one gets in.
    const size_t waiting = held.size();
    // Closing the clients does not take them out of the queue. Each one still has to be accepted,
    // which works although its peer is gone, so the count is saved before the clear.
    held.clear();
    for (size_t i = 0; i < waiting; ++i) ASSERT_TRUE(acceptLocal(l.fd.get()).open());
    LocalSocket late = connectLocal(path, steadyNow() + milliseconds(2000));
    EXPECT_TRUE(late) << late.code;
}

}  // namespace
}  // namespace velor
