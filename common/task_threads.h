// Threads for tasks that each need a thread of their own at once (one per
// connection, say), kept for the next task when they finish: making and ending
// a thread costs far more here than the small exchanges they serve.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velor {

class TaskThreads {
public:
    struct Options {
        // How long a thread waits for the next task before it ends.
        std::chrono::milliseconds keepIdle = std::chrono::seconds(30);
        // Threads beyond this many waiting end at once.
        size_t maxIdle = 4;
    };

    TaskThreads() : TaskThreads(Options{}) {}
    explicit TaskThreads(Options o) : opt_(o) {}
    // Ends the waiting threads and waits for every task still running, and for
    // the threads themselves to end.
    ~TaskThreads();
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;

    // Runs task at once: on a waiting thread when there is one, else on a new
    // thread. False, and the task is not run, when no thread can be made.
    bool start(std::function<void()> task);

    size_t threads() const;  // alive, running a task or waiting
    size_t waiting() const;  // waiting for a task

private:
    void loop(std::function<void()> task);
    void joinFinished();  // without mu_ held

    const Options opt_;
    mutable std::mutex mu_;
    std::condition_variable work_;   // a task was handed over, or the end came
    std::condition_variable ended_;  // a thread ended
    std::deque<std::function<void()>> handed_;  // each has a waiting thread of its own
    // Every thread is joined, not left detached: what it keeps of its own (the
    // TLS library's per-thread state, say) goes only after its last task, and
    // the process must not tear those libraries down while a thread still ends.
    std::map<std::thread::id, std::thread> running_;
    std::vector<std::thread> finished_;  // past their last touch of this object
    size_t live_ = 0;
    size_t waiting_ = 0;
    bool stopping_ = false;
};

}  // namespace velor
