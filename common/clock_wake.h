// A one-slot wake-up for loops that wait on the process clock: notify() never
// blocks, and a notification given while nobody waits is kept for the next wait.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>

namespace velor {

class ClockWake {
public:
    void notify();
    // Waits for d on the process clock, a notification (consumed) or stop.
    // True when a notification ended the wait.
    bool wait(std::chrono::nanoseconds d, std::stop_token stop);

private:
    std::mutex mu_;
    bool set_ = false;
    bool awaiting_ = false;
    std::stop_source waiting_;
};

}  // namespace velor
