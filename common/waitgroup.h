#pragma once

#include <condition_variable>
#include <mutex>

namespace velor {

// Counts running workers; wait() returns once the count is back to zero.
class WaitGroup {
public:
    void add(int n = 1) {
        std::lock_guard lk(mu_);
        count_ += n;
    }
    void done() {
        std::lock_guard lk(mu_);
        if (--count_ <= 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return count_ <= 0; });
    }
    int count() {
        std::lock_guard lk(mu_);
        return count_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace velor
