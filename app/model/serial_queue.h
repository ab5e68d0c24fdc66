// A serial queue: one worker thread that runs jobs one after another, in the
// order they were queued. Destroying the queue waits for the job under way
// and drops those not started.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velor::app {

class SerialQueue {
public:
    explicit SerialQueue(std::string label) : label_(std::move(label)), worker_([this](std::stop_token st) { run(st); }) {}
    ~SerialQueue() {
        {
            std::lock_guard lk(mu_);
            jobs_.clear();
        }
        worker_.request_stop();
        wake_.notify_all();
    }
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> job) {
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run(std::stop_token st) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                wake_.wait(lk, st, [&] { return !jobs_.empty(); });
                if (st.stop_requested()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::string label_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    std::jthread worker_;  // last: joined before the members it uses go
};

}  // namespace velor::app
