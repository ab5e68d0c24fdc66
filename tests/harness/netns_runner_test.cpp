// The namespace runner: what it answers for each way a body ends, and that
// nothing the body started outlives it, even a process that left the body's
// session as the simulated launchd's jobs do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSleep = "/bin/sleep";

// A name no other process on the machine runs under.
std::string uniqueMark(const char* what) {
    static std::atomic<int> serial{0};
    return std::string("velor-runner-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// The processes of this process's /proc whose argv[0] is mark.
std::vector<pid_t> marked(const std::string& mark) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (args.substr(0, args.find('\0')) == mark) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// A long sleep under the name mark, as a child of the caller.
pid_t startMarked(const std::string& mark) {
    return spawnProcess({mark, "600"}, {}, "/dev/null", "/dev/null", 0, {.exe = kSleep});
}

// A long sleep under the name mark in a session of its own, whose parent has
// already gone: nobody's child but the namespace's init.
void startDetached(const std::string& mark) {
    pid_t mid = ::fork();
    if (mid == 0) {
        ::setsid();
        _exit(startMarked(mark) > 0 ? 0 : 1);
    }
    int raw = 0;
    ::waitpid(mid, &raw, 0);
}

// Two marked processes that hold the write end of a pipe as the harnesses'
// programs hold ctest's output; the test's copy of it is closed once the
// runner has answered.
struct Leftovers {
    std::string child = uniqueMark("child"), detached = uniqueMark("detached");
    int pipe[2] = {-1, -1};
    Leftovers() { EXPECT_EQ(::pipe(pipe), 0); }
    ~Leftovers() {
        // What a failing runner left behind is not left to the next test.
        for (const auto& m : {child, detached})
            for (pid_t p : marked(m)) ::kill(p, SIGKILL);
        ::close(pipe[0]);
        if (pipe[1] >= 0) ::close(pipe[1]);
    }
    // In the body: starts both and waits until both run.
    void start() {
        ASSERT_GT(startMarked(child), 0);
        startDetached(detached);
        ASSERT_TRUE(within(10s, [&] { return marked(child).size() == 1 && marked(detached).size() == 1; }));
    }
    // In the test, after the runner: the pipe's last writer is gone at once
    // (a reader sees its end), and no marked process runs.
    void expectNoneLeft() {
        ::close(pipe[1]);
        pipe[1] = -1;
        pollfd p{pipe[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "a process of the body still holds the pipe";
        char c;
        EXPECT_EQ(::read(pipe[0], &c, 1), 0);
        EXPECT_EQ(marked(child), std::vector<pid_t>());
        EXPECT_EQ(marked(detached), std::vector<pid_t>());
    }
};

TEST(NetnsRunner, ABodyKilledBySignalEndsAtOnceWithTheSignalAndLeavesNothing) {
    VELOR_REQUIRE_NETNS();
    for (int sig : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(sig);
        Leftovers left;
        int rc = runInNetns([&] {
            left.start();
            if (::testing::Test::HasFailure()) return;
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // The system's own end, not a sanitizer's report and abort.
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        }, 60);
        EXPECT_EQ(rc, 128 + sig);
        left.expectNoneLeft();
    }
}

TEST(NetnsRunner, ABodyPastItsLimitIsKilledAndLeavesNothing) {
    VELOR_REQUIRE_NETNS();
    Leftovers left;
    int rc = runInNetns([&] {
        left.start();
        if (::testing::Test::HasFailure()) return;
        for (;;) ::pause();
    }, 2);
    EXPECT_EQ(rc, -1);
    left.expectNoneLeft();
}

TEST(NetnsRunner, ABodyThatEndsLeavesNothingItStarted) {
    VELOR_REQUIRE_NETNS();
    Leftovers left;
    EXPECT_EQ(runInNetns([&] { left.start(); }, 60), 0);
    left.expectNoneLeft();
}

TEST(NetnsRunner, TheStatusTellsHowTheBodyEnded) {
    VELOR_REQUIRE_NETNS();
    struct Case {
        const char* how;
        std::function<void()> body;
        int status;
    };
    const Case cases[] = {
        {"returns", [] {}, 0},
        {"fails an expectation", [] { ADD_FAILURE() << "this failure is the case's own: the runner answers 1"; }, 1},
        {"throws", [] { throw std::runtime_error("the case's own"); }, 2},
        {"exits by itself", [] {
             std::fflush(nullptr);
             _exit(7);
         }, 7},
        {"is terminated", [] { ::raise(SIGTERM); }, 128 + SIGTERM},
    };
    for (const auto& c : cases) EXPECT_EQ(runInNetns(c.body, 60), c.status) << c.how;
}

TEST(NetnsRunner, TheBodyIsNotTheNamespacesInitWhichReapsOrphans) {
    VELOR_REQUIRE_NETNS();
    int rc = runInNetns([] {
        EXPECT_NE(::getpid(), 1);
        EXPECT_EQ(::getppid(), 1);
        // /proc is the namespace's own: its pids are the body's.
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/self", ec).string(), std::to_string(::getpid()));
        // An orphan that ends goes from the process table, not left a zombie.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t mid = ::fork();
        if (mid == 0) {
            pid_t orphan = ::fork();
            if (orphan == 0) {
                ::usleep(200 * 1000);
                _exit(0);
            }
            (void)!::write(report[1], &orphan, sizeof orphan);
            _exit(0);
        }
        int raw = 0;
        ::waitpid(mid, &raw, 0);
        pid_t orphan = -1;
        ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
        EXPECT_TRUE(within(10s, [&] { return !std::filesystem::exists("/proc/" + std::to_string(orphan), ec); }))
            << "the orphan " << orphan << " was not reaped";
    }, 60);
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace velor::test
