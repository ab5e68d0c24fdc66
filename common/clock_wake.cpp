/*
 * Wakes a waiter by requesting stop on a stop source made for that wait, while set_ tells a
 * notification from a timeout or outside stop.
 */
#include "common/clock_wake.h"

#include "common/clock.h"

namespace velor {

void ClockWake::notify() {
    std::lock_guard lk(mu_);
    set_ = true;
    if (awaiting_) waiting_.request_stop();
}

bool ClockWake::wait(std::chrono::nanoseconds d, std::stop_token stop) {
    std::stop_source woken;
    {
        std::lock_guard lk(mu_);
        if (set_) {
            set_ = false;
            return true;
        }
        // Published under the lock that checked set_, so no notify() slips between check and
        // sleep.
        waiting_ = woken;
        awaiting_ = true;
    }
    {
        std::stop_callback onStop(stop, [&woken] { woken.request_stop(); });
        (void)sleepFor(d, woken.get_token());
    }
    std::lock_guard lk(mu_);
    awaiting_ = false;
    bool got = set_;
    set_ = false;
    return got;
}

}  // namespace velor
