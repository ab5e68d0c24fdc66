/*
 * Tests the platform layer against a simulated system root: turning a root setting into a path,
 * mapping fixed paths into and out of that root, and finding the console owner, home folders and
 * the user behind a socket. The simulated root is one object shared by the whole process, set up
 * by a gtest environment before the first test runs. Tests that change it therefore call reset()
 * first and put it back afterwards. Changing a file's owner or becoming another user needs root,
 * so those tests or checks are skipped without it.
 */
#include "platform/platform.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "tests/support/simroot.h"

namespace velor::platform {
namespace {

using test::processSimRoot;

struct SimRootEnvironment : ::testing::Environment {
    void SetUp() override { processSimRoot(); }
};
// The variable exists only so that registration happens during static initialisation, before
// main() starts the tests. gtest takes ownership of the environment and deletes it.
const auto* const kSimEnv = ::testing::AddGlobalTestEnvironment(new SimRootEnvironment);

// The result is absolute and has no trailing slash, except for "/" itself, which also stands for
// an unset or empty setting. A relative setting is taken from the current directory.
TEST(RootSetting, NormalisesTheSetting) {
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* setting;
        std::string want;
    } cases[] = {
        {nullptr, "/"},
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/tmp/sim", "/tmp/sim"},
        {"/tmp/sim/", "/tmp/sim"},
        {"/tmp//sim/./x/../y", "/tmp/sim/y"},
        {"rel/sim", cwd + "/rel/sim"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rootFromSetting(c.setting), c.want) << (c.setting ? c.setting : "(unset)");
}

// The root is simply put in front of an absolute path, so "/" keeps its slash and becomes
// "/tmp/sim/". Relative and empty paths come back unchanged.
TEST(RootSetting, FixedPathsGoUnderTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {"/tmp/sim", "/var/run/velor.sock", "/tmp/sim/var/run/velor.sock"},
        {"/tmp/sim", "/Library/Application Support/Velor", "/tmp/sim/Library/Application Support/Velor"},
        {"/tmp/sim", "/", "/tmp/sim/"},
        {"/", "/var/run/velor.sock", "/var/run/velor.sock"},
        {"/tmp/sim", "Library/Application Support/Velor", "Library/Application Support/Velor"},
        {"/tmp/sim", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(underRoot(c.root, c.path), c.want) << c.root << " + " << c.path;
}

// The reverse of underRoot(). A path outside the root, a relative one and the root itself come
// back unchanged.
TEST(RootSetting, PathsOfThisMachineInTheSystemsForm) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {"/tmp/sim", "/tmp/sim/Applications/Velor.app/Contents/Resources/netcore",
         "/Applications/Velor.app/Contents/Resources/netcore"},
        {"/tmp/sim", "/tmp/simulated/netcore", "/tmp/simulated/netcore"},  // only whole names count
        {"/tmp/sim", "/tmp/sim", "/tmp/sim"},
        {"/tmp/sim", "/opt/velor/netcore", "/opt/velor/netcore"},
        {"/tmp/sim", "netcore", "netcore"},
        {"/", "/Applications/x", "/Applications/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(outOfRoot(c.root, c.path), c.want) << c.root << " - " << c.path;
    EXPECT_EQ(fixedPathOf(hostPath("/Library/PrivilegedHelperTools/Velor/netcore")),
              "/Library/PrivilegedHelperTools/Velor/netcore");
}

TEST(RunningExecutable, ComesFromTheSystemsRecord) {
    auto exe = executablePath();
    ASSERT_TRUE(exe) << exe.error().what();
    // Compared in canonical form, so a symbolic link on the way to the binary folder makes no
    // difference.
    EXPECT_EQ(*exe, std::filesystem::canonical(test::binDir() + "/platform_tests").string());
}

TEST(RootSetting, TheProcessRootIsTheSimulatedOne) {
    const auto& sim = processSimRoot();
    EXPECT_EQ(root(), sim.path());
    EXPECT_EQ(hostPath("/dev/console"), sim.path() + "/dev/console");
    EXPECT_EQ(hostPath("relative"), "relative");
}

TEST(ConsoleOwner, FollowsTheOwnerOfTheConsoleDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the console's owner needs root";
    const auto& sim = processSimRoot();
    sim.reset();
    auto nobody = consoleOwner();
    ASSERT_TRUE(nobody) << nobody.error().what();
    EXPECT_EQ(*nobody, 0u);

    // Two users in turn, so an answer remembered from the first call would fail on the second.
    for (uid_t uid : {501u, 502u}) {
        ASSERT_EQ(::chown(sim.host("/dev/console").c_str(), uid, static_cast<gid_t>(-1)), 0);
        auto owner = consoleOwner();
        ASSERT_TRUE(owner) << owner.error().what();
        EXPECT_EQ(*owner, uid);
    }
    sim.setConsole(0);
}

TEST(ConsoleOwner, AMissingConsoleIsAnError) {
    const auto& sim = processSimRoot();
    sim.reset();
    ASSERT_EQ(::unlink(sim.host("/dev/console").c_str()), 0);
    auto owner = consoleOwner();
    // Restored before the assertions: a failed ASSERT leaves the test at once and would otherwise
    // leave the shared root without a console.
    sim.reset();
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().what(), "stat " + sim.host("/dev/console") + ": no such file or directory");
}

TEST(HomeDir, UsersSideBySideInOneRoot) {
    const auto& sim = processSimRoot();
    sim.reset();
    sim.addUser(501, "alice", "/Users/alice");
    struct Case {
        uid_t uid;
        std::string want;
    } cases[] = {
        {501, sim.path() + "/Users/alice"},  // from the user table
        {502, sim.path() + "/Users/u502"},   // no entry, no passwd entry either
        {0, sim.path() + "/var/root"},
    };
    for (const auto& c : cases) {
        auto home = homeDir(c.uid);
        ASSERT_TRUE(home) << home.error().what();
        EXPECT_EQ(*home, c.want) << c.uid;
    }
    // Only root can give a folder to another user, so the owner of alice's home is checked only
    // then.
    if (geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat(sim.host("/Users/alice").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 501u);
    }
}

TEST(HomeDir, AnUnreadableUserTableIsAnError) {
    const auto& sim = processSimRoot();
    sim.reset();
    // First valid JSON of the wrong type, then text that is not JSON at all. Both must fail
    // instead of falling back to a path like /Users/u501, which a user merely absent from the
    // table would get.
    test::writeFile(sim.host("/.macsim/state.json"), "{\"users\": 7}");
    auto bad = homeDir(501);
    test::writeFile(sim.host("/.macsim/state.json"), "{not json");
    auto broken = homeDir(501);
    sim.reset();
    EXPECT_FALSE(bad);
    EXPECT_FALSE(broken);
}

// --- peer credentials ---

TEST(PeerUID, BothEndsOfASocketPair) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // This process made both ends, so the peer of each runs under our own effective user.
    for (int fd : sv) {
        auto uid = peerUID(fd);
        ASSERT_TRUE(uid) << uid.error().what();
        EXPECT_EQ(*uid, geteuid());
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(PeerUID, NoPeerNoAnswer) {
    // A loopback TCP connection has a peer, but no credentials to tell.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    socklen_t alen = sizeof a;
    // The port was left at 0 for the kernel to choose, so it has to be read back before
    // connecting. The connect() below completes without an accept(), because the listen queue
    // takes the connection.
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // These two are the right kind of socket but have no peer, which gets a different message from
    // descriptors that could never name a user.
    int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lone, 0);
    int loneDatagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(loneDatagram, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    struct Case {
        const char* name;
        int fd;
        const char* want;
    } cases[] = {
        {"a loopback TCP connection", tcp, kNoSocketUser},
        {"the pipe's end", pipeFds[0], kNoSocketUser},
        {"no descriptor", -1, kNoSocketUser},
        {"an unconnected Unix stream socket", lone, kSocketUserUnconfirmed},
        {"an unconnected Unix datagram socket", loneDatagram, kSocketUserUnconfirmed},
    };
    for (const auto& tc : cases) {
        auto uid = peerUID(tc.fd);
        ASSERT_FALSE(uid) << tc.name << ": " << *uid;
        EXPECT_EQ(uid.error().what(), tc.want) << tc.name;
    }
    // The table compares with the constants themselves and would not notice a changed wording;
    // these two lines pin the text.
    EXPECT_STREQ(kNoSocketUser, "нет сведений о пользователе сокета");
    EXPECT_STREQ(kSocketUserUnconfirmed, "пользователь сокета не подтверждён");

    for (int fd : {tcp, l, lone, loneDatagram, pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(PeerUID, ClientsOfAListeningSocketUnderTheirOwnUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "connecting as users 501 and 502 needs root to setuid()";
    const auto& sim = processSimRoot();
    std::string path = sim.host("/private/tmp/peer-test.sock");
    ::unlink(path.c_str());
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the terminating zero copied below needs a byte too.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Connecting to a Unix socket needs write permission on its file, which users 501 and 502
    // would not normally have on one created by root.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(::listen(l, 4), 0);

    for (uid_t uid : {501u, 502u}) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The group changes first, since after setuid() the child no longer has the right to
        // change it. The exit code names the step that failed: 10 for switching user, 11 for
        // connecting, 12 for reading the parent's byte.
        if (child == 0) {
            // Only async-signal-safe calls between fork and _exit.
            if (::setgid(20) != 0 || ::setuid(uid) != 0) ::_exit(10);
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
            char b = 0;
            if (::read(s, &b, 1) != 1) ::_exit(12);  // held open until the parent has looked
            ::_exit(0);
        }
        // A child that failed before connecting must not leave accept() waiting.
        pollfd pfd{l, POLLIN, 0};
        // If nobody connects within 30 seconds, revents stays 0, accept4() is not called and conn
        // becomes -1, which leads to the failure branch. The child is killed first so that
        // waitpid() there cannot hang.
        if (::poll(&pfd, 1, 30000) != 1) ::kill(child, SIGKILL);
        int conn = pfd.revents ? ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (conn < 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            // This is the raw wait status: exit code 10 shows as 2560, death by SIGKILL as 9.
            FAIL() << "user " << uid << " did not connect; child status " << status;
        }
        // Asked while the child is still blocked in read(); the byte written next lets it exit.
        // The result is checked only after the child has been collected, so a failed check leaves
        // no process behind.
        auto got = peerUID(conn);
        char b = 'y';
        EXPECT_EQ(::write(conn, &b, 1), 1);
        ::close(conn);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, uid);
    }
    ::close(l);
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace velor::platform
