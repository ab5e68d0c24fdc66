// Threads kept for the next task: each task still starts at once on a thread
// of its own, however many run; a finished thread serves the next task; idle
// threads end after their time or beyond the cap; the end waits for tasks
// and for the threads themselves.
#include "common/task_threads.h"
#include "tests/support/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velor {
namespace {

using std::chrono::milliseconds;

template <typename Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(5000)) {
    return test::within(limit, pred);
}

// Lets the tasks go together once n of them run at the same time.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    // False when the others did not come within the limit.
    bool meet(int n) {
        std::unique_lock lk(mu);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lk, milliseconds(5000), [&] { return arrived >= n; });
    }
};

TEST(TaskThreads, EveryTaskRunsAtOnceBesideTheOthers) {
    TaskThreads pool;
    // Before and after threads are kept: a waiting thread takes one task, the
    // rest get new threads, so none waits for another to finish.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "no thread kept yet" : "threads kept from the first round");
        const int n = 6;
        Gate gate;
        std::atomic<int> met{0}, ran{0};
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(pool.start([&] {
                if (gate.meet(n)) ++met;
                ++ran;
            }));
        ASSERT_TRUE(eventually([&] { return ran.load() == n; }));
        EXPECT_EQ(met.load(), n) << "some tasks waited for others to finish";
        ASSERT_TRUE(eventually([&] { return pool.waiting() == std::min<size_t>(n, 4); }));
    }
}

TEST(TaskThreads, AFinishedThreadServesTheNextTask) {
    TaskThreads pool;
    std::mutex mu;
    std::set<std::thread::id> seen;
    for (int i = 0; i < 5; ++i) {
        std::atomic<bool> done{false};
        ASSERT_TRUE(pool.start([&] {
            std::lock_guard lk(mu);
            seen.insert(std::this_thread::get_id());
            done = true;
        }));
        ASSERT_TRUE(eventually([&] { return done.load() && pool.waiting() == 1; }));
    }
    EXPECT_EQ(seen.size(), 1u) << "every task got a new thread";
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(TaskThreads, IdleThreadsEndAfterTheirTimeOrBeyondTheCap) {
    struct Case {
        const char* name;
        TaskThreads::Options options;
        size_t keptAfterwards;
    } cases[] = {
        {"beyond the cap", {std::chrono::seconds(30), 2}, 2},
        {"after their time", {milliseconds(30), 4}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskThreads pool(c.options);
        const int n = 5;
        Gate gate;
        std::atomic<int> ran{0};
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(pool.start([&] {
                gate.meet(n);
                ++ran;
            }));
        ASSERT_TRUE(eventually([&] { return ran.load() == n; }));
        EXPECT_TRUE(eventually([&] { return pool.threads() == c.keptAfterwards; })) << pool.threads();
        std::this_thread::sleep_for(milliseconds(60));
        EXPECT_EQ(pool.threads(), c.keptAfterwards);
    }
}

TEST(TaskThreads, TheEndWaitsForRunningTasksAndEndsWaitingThreads) {
    std::atomic<bool> finished{false};
    auto started = std::chrono::steady_clock::now();
    {
        TaskThreads pool;
        ASSERT_TRUE(pool.start([] {}));
        ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));
        std::atomic<bool> running{false};
        ASSERT_TRUE(pool.start([&] {
            running = true;
            std::this_thread::sleep_for(milliseconds(100));
            finished = true;
        }));
        ASSERT_TRUE(eventually([&] { return running.load(); }));
    }
    EXPECT_TRUE(finished.load());
    // The waiting thread ended at once, not after its 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// What a thread keeps of its own goes after its last task (as the TLS
// library's per-thread state does): the end waits for that too, whether the
// thread ended on its own before or ends with the pool.
std::atomic<int> lingeringGone{0};
struct Lingering {
    ~Lingering() {
        std::this_thread::sleep_for(milliseconds(100));
        ++lingeringGone;
    }
};

TEST(TaskThreads, TheEndWaitsForTheThreadsThemselves) {
    struct Case {
        const char* name;
        size_t maxIdle;
    } cases[] = {
        {"ended on its own after its task", 0},
        {"waiting for the next task", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lingeringGone = 0;
        {
            TaskThreads pool({std::chrono::seconds(30), c.maxIdle});
            std::atomic<bool> ran{false};
            ASSERT_TRUE(pool.start([&] {
                thread_local Lingering kept;
                ran = true;
            }));
            ASSERT_TRUE(eventually([&] { return ran.load(); }));
        }
        EXPECT_EQ(lingeringGone.load(), 1);
    }
}

}  // namespace
}  // namespace velor
