// A cancellable one-shot timer on the process clock: fn runs once on a thread
// of the timer's own when d has passed, unless stop() came first. Tests drive
// it with a ManualClock.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velor {

class OneShotTimer {
public:
    OneShotTimer(std::chrono::nanoseconds d, std::function<void()> fn);
    // Stops the timer and waits for its thread, unless called on that thread
    // (fn dropping the last reference to its own timer), which then ends alone.
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // fn does not run once stopped, unless it had already begun.
    void stop() { thread_.request_stop(); }

private:
    std::jthread thread_;
};

}  // namespace velor
