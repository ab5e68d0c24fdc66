/*
 * Holds the process-wide clock pointer and the two clocks it can name. The real clock waits on a
 * condition variable that a stop token can interrupt. The manual one keeps its times and pending
 * sleep ends under one mutex, and one condition variable wakes both sleepers and those waiting for
 * sleepers.
 */
#include "common/clock.h"

#include <atomic>
#include <iterator>

namespace velor {

namespace {
RealClock realClock;
std::atomic<Clock*> current{&realClock};
}  // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }
// The pointer is not owned: an installed clock must outlive its use.
void setClock(Clock* c) { current.store(c ? c : &realClock, std::memory_order_release); }

bool RealClock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // wait_for with a stop token returns the predicate, which is false both on
    // timeout and on stop; ask the token which of the two it was.
    (void)cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
}

ManualClock::ManualClock(SysTime start, bool autoAdvance)
    : wall_(start), mono_(MonoTime(std::chrono::hours(1000))), auto_(autoAdvance) {}

SysTime ManualClock::now() {
    std::lock_guard lk(mu_);
    return wall_;
}

MonoTime ManualClock::steadyNow() {
    std::lock_guard lk(mu_);
    return mono_;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    std::unique_lock lk(mu_);
    if (stop.stop_requested()) return false;
    if (auto_) {
        // A zero or negative sleep moves nothing, so time never runs backwards here.
        if (d > std::chrono::nanoseconds::zero()) {
            auto step = std::chrono::duration_cast<MonoTime::duration>(d);
            mono_ += step;
            wall_ += std::chrono::duration_cast<SysTime::duration>(d);
        }
        cv_.notify_all();
        return true;
    }
    const MonoTime until = mono_ + std::chrono::duration_cast<MonoTime::duration>(d);
    // Registered before the notification, so that waitForSleepers() wakes to a count that includes
    // this sleep.
    auto mine = ends_.insert(until);
    cv_.notify_all();
    // Yields the predicate's value, so a sleep whose end has come returns true even if stop was
    // also requested.
    bool reached = cv_.wait(lk, stop, [&] { return mono_ >= until; });
    // Erasing by iterator removes this entry alone; by value it would drop every sleep with the
    // same end.
    ends_.erase(mine);
    return reached;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
    cv_.notify_all();
}

void ManualClock::setWall(SysTime t) {
    std::lock_guard lk(mu_);
    wall_ = t;
    cv_.notify_all();
}

std::size_t ManualClock::sleepersLocked() const {
    // Counts ends strictly after the present: with ends 5, 8 and 8 at time 5, the result is 2.
    return static_cast<std::size_t>(std::distance(ends_.upper_bound(mono_), ends_.end()));
}

void ManualClock::waitForSleepers(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sleepersLocked() >= n; });
}

std::size_t ManualClock::sleepers() {
    std::lock_guard lk(mu_);
    return sleepersLocked();
}

}  // namespace velor
