// The service's signal task: it hands over SIGINT and SIGTERM, including one
// that came before it started waiting, and ends when its stop is asked for.
// Each case runs in a forked child, whose signal mask cannot disturb the tests.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/daemon.h"
#include "tests/support/process.h"

namespace velor {
namespace {

using std::chrono::milliseconds;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Forks a child that blocks the signals and runs body; its exit status, or
// nothing when it did not end within five seconds (then it is killed).
template <typename Body>
std::optional<int> inChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t set = stopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        _exit(body(set));
    }
    auto st = test::waitExit(pid, milliseconds(5000));
    if (!st) test::stopProcess(pid, SIGKILL);
    return st;
}

TEST(SignalTask, HandsOverEachStopSignal) {
    struct Case {
        int sig;
        bool beforeTheWait;  // already pending when the task starts waiting
    };
    for (Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
        SCOPED_TRACE(::testing::Message() << strsignal(c.sig) << (c.beforeTheWait ? ", pending before" : ""));
        auto st = inChild([c](const sigset_t& set) {
            if (c.beforeTheWait) ::kill(::getpid(), c.sig);
            std::jthread sender;
            if (!c.beforeTheWait) {
                sender = std::jthread([sig = c.sig] {
                    std::this_thread::sleep_for(milliseconds(50));
                    ::kill(::getpid(), sig);
                });
            }
            return awaitSignal(set, std::stop_token{});
        });
        ASSERT_TRUE(st) << "the signal task never took the signal";
        EXPECT_EQ(*st, c.sig);
    }
}

TEST(SignalTask, EndsWithoutASignalWhenStopped) {
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "stopped before waiting" : "stopped while waiting");
        auto st = inChild([early](const sigset_t& set) {
            std::stop_source stop;
            if (early) stop.request_stop();
            int got = -1;
            std::jthread task([&] { got = awaitSignal(set, stop.get_token()); });
            std::this_thread::sleep_for(milliseconds(50));
            stop.request_stop();
            task.join();
            return got == 0 ? 0 : 10 + got;
        });
        ASSERT_TRUE(st) << "the signal task did not end at its stop";
        EXPECT_EQ(*st, 0);
    }
}

}  // namespace
}  // namespace velor
