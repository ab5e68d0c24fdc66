// Start-up's single-instance decision, the instance channel between copies,
// and what start-up reads of its command line.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/client/app_instance.h"
#include "app/platform/instance_channel.h"
#include "app/shell.h"
#include "app/startup.h"
#include "tests/support/fake_alerts.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::app {
namespace {

using namespace std::chrono_literals;

// Tests how a starting copy settles whether it is the one to run, and what copies tell each other
// over a Unix socket in a shared folder. serve() opens that socket inside the test process, and
// its handler stores hand-overs in a Received, from which the tests read them back.
// settleInstance() and handOver() play the later copy. A Received has to outlive the server that
// fills it, because the handler keeps a bare pointer to it. The last two tests only turn strings
// into strings and touch no socket.
constexpr const char* kId = "com.mossbanker.velor";

// What a running copy's channel received.
struct Received {
    // Guards handOvers: a test thread blocked in handOver() is answered by a server in the same
    // process, so the handler runs on another thread.
    std::mutex mu;
    std::vector<std::vector<std::string>> handOvers;
    InstanceServer::Handler handler() {
        return [this](std::vector<std::string> urls) {
            std::lock_guard lk(mu);
            handOvers.push_back(std::move(urls));
        };
    }
    // Returns a copy made under the lock, so a test can walk it while further hand-overs arrive.
    std::vector<std::vector<std::string>> all() {
        std::lock_guard lk(mu);
        return handOvers;
    }
};

// A failed listen is recorded as a test failure and gives nullptr, so callers that go on to use
// the server assert on it first.
std::unique_ptr<InstanceServer> serve(const std::string& folder, Received& got, const std::string& id = kId) {
    auto s = InstanceServer::listen(folder, id, got.handler());
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : nullptr;
}

// Each scene fills a fresh folder, then settleInstance() runs as the newcomer. The outcome, the
// hand-overs and the lock file together tell which way it went.
TEST(Startup, SettlesTheInstance) {
    const std::vector<std::string> links{"velor://auth?challenge_id=a&link_token=b"};
    struct Case {
        const char* name;
        // Sets the scene in folder (which exists); may start a running copy.
        std::function<void(const std::string& folder, Received& got, std::vector<std::any>& keep)> scene;
        InstanceOutcome outcome;
        size_t handOvers;  // what the running copy received
        // False in just one case: there the scene deletes the file, so finding it again would mean
        // that settling had opened the lock after all.
        bool lockFileAfter;
    } cases[] = {
        {"nobody runs", [](auto&, auto&, auto&) {}, InstanceOutcome::holder, 0, true},
        {"a running copy answers at the first look",
         [](const std::string& f, Received& got, std::vector<std::any>& keep) {
             // std::any accepts only copyable types, so what must stay alive is wrapped in a
             // shared_ptr before it goes into keep.
             keep.emplace_back(std::shared_ptr<AppInstance>(new AppInstance(std::move(*AppInstance::make(f)))));
             std::filesystem::remove(f + "/app.lock");  // nothing may be opened when the first look settles it
             keep.emplace_back(std::shared_ptr<InstanceServer>(serve(f, got)));
         },
         InstanceOutcome::handedOver, 1, false},
        {"the lock is held and nobody answers",
         [](const std::string& f, Received&, std::vector<std::any>& keep) {
             keep.emplace_back(std::shared_ptr<AppInstance>(new AppInstance(std::move(*AppInstance::make(f)))));
         },
         InstanceOutcome::otherCopy, 0, true},
        {"the holder answers once it has launched",
         [](const std::string& f, Received& got, std::vector<std::any>& keep) {
             keep.emplace_back(std::shared_ptr<AppInstance>(new AppInstance(std::move(*AppInstance::make(f)))));
             auto late = std::make_shared<std::unique_ptr<InstanceServer>>();
             // The folder name and late are captured by value because the scene returns while the
             // thread still sleeps. got is captured by reference and belongs to the loop, which
             // outlives the thread.
             auto starter = std::make_shared<std::jthread>([f, &got, late] {
                 std::this_thread::sleep_for(300ms);
                 *late = serve(f, got);
             });
             keep.emplace_back(starter);  // joined before the server goes
             keep.emplace_back(late);
         },
         InstanceOutcome::otherCopy, 1, true},
        {"the holder is another application",
         [](const std::string& f, Received& got, std::vector<std::any>& keep) {
             keep.emplace_back(std::shared_ptr<AppInstance>(new AppInstance(std::move(*AppInstance::make(f)))));
             // This server listens under a different identifier, so the newcomer reaches a socket
             // but its links must not be taken: the outcome is otherCopy with 0 hand-overs.
             keep.emplace_back(std::shared_ptr<InstanceServer>(serve(f, got, "org.example.other")));
         },
         InstanceOutcome::otherCopy, 0, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::string folder = dir / "Velor";
        std::filesystem::create_directories(folder);
        Received got;
        test::FakeAlerts alerts;
        InstanceDecision d;
        {
            // The inner block ends the scene's servers and threads while folder and got still
            // exist. d sits outside it, so an instance that was won is still held during the
            // checks.
            std::vector<std::any> keep;
            c.scene(folder, got, keep);
            // The 3 s wait leaves ample room for the server that appears after 300 ms.
            InstanceSettings s{folder, kId, links, 3s};
            d = settleInstance(s, alerts);
            // In the order made: the late starter joins before its server goes.
            keep.clear();
        }
        EXPECT_EQ(d.outcome, c.outcome) << c.name;
        EXPECT_EQ(d.instance.has_value(), c.outcome == InstanceOutcome::holder) << c.name;
        EXPECT_TRUE(alerts.shown.empty()) << c.name;
        // Read after keep is cleared, when no server is left to add to it.
        auto received = got.all();
        ASSERT_EQ(received.size(), c.handOvers) << c.name;
        for (const auto& r : received) EXPECT_EQ(r, links) << c.name;
        EXPECT_EQ(std::filesystem::exists(folder + "/app.lock"), c.lockFileAfter) << c.name;
    }
}

// Three different causes must lead to the same outcome and the same alert, with only the
// description after the colon changing.
TEST(Startup, FailuresShowTheOneAlert) {
    test::TempDir dir;
    std::string plainFile = dir / "file";
    test::writeFile(plainFile, "");
    std::string linked = dir / "linked";
    std::filesystem::create_directories(linked);
    // The link points to an existing file, so an open that followed links would succeed. The
    // expected error shows that the link itself is refused.
    std::filesystem::create_symlink(plainFile, linked + "/app.lock");
    struct Case {
        const char* name;
        // A Result, so that the first case can pass in a folder lookup that has already failed.
        // Its error text must reach the alert unchanged.
        Result<std::string> folder;
        std::string description;
    } cases[] = {
        {"no home folder", fail("home folder of user 0 is not an absolute path: x"),
         "home folder of user 0 is not an absolute path: x"},
        {"the folder cannot be created", plainFile + "/Velor", "часть пути не является папкой"},
        {"the lock file is a symbolic link", linked, "слишком много уровней символических ссылок"},
    };
    for (const auto& c : cases) {
        test::FakeAlerts alerts;
        InstanceSettings s{c.folder, kId, {}, 100ms};
        InstanceDecision d = settleInstance(s, alerts);
        EXPECT_EQ(d.outcome, InstanceOutcome::failed) << c.name;
        // Asserted, because the lines below index the first alert.
        ASSERT_EQ(alerts.shown.size(), 1u) << c.name;
        EXPECT_EQ(alerts.shown[0].message, "Не удалось запустить Велор") << c.name;
        EXPECT_EQ(alerts.shown[0].informative, "Не удалось проверить, запущено ли другое окно: " + c.description)
            << c.name;
        EXPECT_TRUE(alerts.shown[0].buttons.empty()) << c.name;
    }
}

// Limits are checked from both ends: first through handOver(), then with raw bytes that handOver()
// would not send.
TEST(InstanceChannel, BoundsWhatIsHandedOver) {
    test::TempDir dir;
    Received got;
    auto server = serve(dir.path(), got);
    ASSERT_TRUE(server);
    struct stat st{};
    ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
    // Owner-only access to the socket file, compared without the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::string> many;
    // 40 links are meant to exceed kMaxHandedURLs. The check below takes that many from the front,
    // so the constant must not grow past 40 unless this number does too.
    for (int i = 0; i < 40; ++i) many.push_back("velor://auth?n=" + std::to_string(i));
    // The middle link is longer than the byte bound by the 8 characters of its scheme prefix. It
    // alone is left out, and its neighbours keep their order.
    std::vector<std::string> withHuge{"velor://a", "velor://" + std::string(kMaxHandOverBytes, 'x'), "velor://b"};
    ASSERT_TRUE(handOver(dir.path(), kId, many));
    ASSERT_TRUE(handOver(dir.path(), kId, withHuge));
    ASSERT_TRUE(handOver(dir.path(), kId, {}));
    // Read without waiting, so the test relies on the handler having run by the time handOver()
    // returns true.
    auto received = got.all();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], std::vector<std::string>(many.begin(), many.begin() + kMaxHandedURLs));
    EXPECT_EQ(received[1], (std::vector<std::string>{"velor://a", "velor://b"}));
    // An empty list still counts as a hand-over and reaches the handler; a start without links
    // uses it to bring the running copy forward.
    EXPECT_TRUE(received[2].empty());

    // A sender that writes past the bound, sends a deep document, or never
    // finishes is dropped without an answer; the next one is served.
    auto rawExchange = [&](const std::string& bytes, bool finish) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, server->path().c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Closing the write side gives the server an end of input, which marks the message as
        // complete. Without it the server can only wait for more.
        if (finish) ::shutdown(fd, SHUT_WR);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A positive result means the server answered. 0 is a closed connection and -1 an error or
        // the 5 s timeout, so callers expect at most 0.
        char buf[16];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        return n;
    };
    // Well-formed JSON with the matching identifier, which leaves its size as the thing to refuse.
    std::string oversized = R"({"identifier":"com.mossbanker.velor","urls":[")" + std::string(kMaxHandOverBytes, 'x') +
                            R"("]})";
    EXPECT_LE(rawExchange(oversized, true), 0);
    EXPECT_LE(rawExchange(std::string(10000, '[') + std::string(10000, ']'), true), 0);
    auto start = std::chrono::steady_clock::now();
    // Cut off in the middle of the object and left open, so the server's own read limit has to end
    // it.
    EXPECT_LE(rawExchange(R"({"identifier":)", false), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHandOverReadLimit + 2s);
    EXPECT_TRUE(handOver(dir.path(), kId, {"velor://c"}));
    // Three hand-overs from before plus this one make 4, so none of the raw exchanges reached the
    // handler.
    EXPECT_EQ(got.all().size(), 4u);
}

// Only this user's copies talk over the channel, in either direction.
TEST(InstanceChannel, AnotherUserIsNeitherHeardNorTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir dir;
    // Lets the other user enter the folder and create a socket in it, which the second half needs.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const uid_t other = 501;

    // Another user's sender, let through the file's mode, is not heard.
    {
        Received got;
        auto server = serve(dir.path(), got);
        ASSERT_TRUE(server);
        // Connecting to a Unix socket needs write permission on its file. Opening the mode removes
        // that barrier, so the refusal has to come from the server checking who is calling.
        ASSERT_EQ(::chmod(server->path().c_str(), 0666), 0);
        // The message and the address are built before the fork, as the child may not allocate
        // memory safely in a process that had threads.
        std::string msg = R"({"identifier":"com.mossbanker.velor","urls":["velor://auth?x=1"]})";
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, server->path().c_str());
        pid_t child = ::fork();
        if (child == 0) {
            // Only system calls here: the parent has threads.
            if (::setgroups(0, nullptr) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(3);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
            ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // If no reply and no close comes, the alarm kills the child after 10 s, and the
            // WIFEXITED check below then fails instead of the test hanging.
            char buf[16];
            ::alarm(10);
            ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw));
        // 0 means no answer and 1 an answer. 3 and 4 mean the child never got as far as sending,
        // so they must fail the test too.
        EXPECT_EQ(WEXITSTATUS(raw), 0) << "the server answered another user";
        EXPECT_TRUE(got.all().empty());
    }

    // Another user's server is not told this user's links.
    std::string path = dir / kInstanceSocketName;
    // bind() fails when its path already exists, so a socket file left by the first half has to
    // go. Nothing happens if there is none.
    std::filesystem::remove(path);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    // The child writes one byte once it listens, so handOver() below cannot run too early and fail
    // merely for want of a server.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Groups and gid are dropped before the uid, since after setuid the process has no right
        // left to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
        ::chmod(a.sun_path, 0666);
        if (::write(ready[1], "r", 1) != 1) ::_exit(5);
        ::alarm(20);
        int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        // Gives 0 when the caller hangs up without sending. The child replies "ok" either way, so
        // a caller that ignored the owner would believe it had succeeded.
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        ::send(c, "ok\n", 3, MSG_NOSIGNAL);
        ::_exit(n > 0 ? 1 : 0);  // 1: something was sent to it
    }
    ::close(ready[1]);
    char r;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails rather than blocks.
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(handOver(dir.path(), kId, {"velor://auth?challenge_id=a&link_token=secret"}));
    int raw = test::stopProcess(child, SIGTERM);
    EXPECT_NE(raw, 1) << "the links went to another user's process";
}

TEST(Startup, ReadsTheLinksOfItsCommandLine) {
    const char* argv[] = {"velor",         "-platform",  "offscreen",     "velor://auth?challenge_id=a",
                          "VELOR://AUTH",  "http://x",   "--restore-channel", "lab-1",
                          "velorx://a",    "velor:",     "velor"};
    auto a = readLaunchArguments(static_cast<int>(std::size(argv)), argv);
    EXPECT_EQ(a.urls, (std::vector<std::string>{"velor://auth?challenge_id=a", "VELOR://AUTH", "velor:"}));
    // All of them, before the application object takes its own options out.
    EXPECT_EQ(a.all, std::vector<std::string>(std::begin(argv), std::end(argv)));
}

TEST(Startup, LinksAreLoggedWithoutTheirValues) {
    struct Case {
        std::string url, want;
    } cases[] = {
        {"velor://auth?challenge_id=abc&link_token=secret", "\"velor://auth?challenge_id=…&link_token=…\""},
        {"velor://auth", "\"velor://auth\""},
        {"velor://auth?flag&x=", "\"velor://auth?flag&x=…\""},
        {"velor://a/b?x=1#frag?y=2", "\"velor://a/b?x=…\""},
        {"velor://a#x?y=1", "\"velor://a\""},
        {"velor://a\nforged line", "\"velor://a\\nforged line\""},
    };
    for (const auto& c : cases) EXPECT_EQ(linkForLog(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace velor::app
