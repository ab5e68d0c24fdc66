// The process's source of "now" and of sleeps. Everything timed (journals, tidy,
// the console watch, health loops, engine waits) asks this clock, so tests swap in
// a ManualClock and drive time by hand instead of waiting for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace velor {

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SysTime now() = 0;
    virtual MonoTime steadyNow() = 0;
    // Sleeps for d, or less when stop is requested first. False when stopped.
    virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The clock in force; the real one unless a test installed another.
Clock& clock();
// Installs c as the process clock (nullptr puts the real one back). Tests only.
void setClock(Clock* c);

inline SysTime now() { return clock().now(); }
inline MonoTime steadyNow() { return clock().steadyNow(); }
inline bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) { return clock().sleepFor(d, std::move(stop)); }
// Whole seconds since the Unix epoch (truncated), as stored records carry time.
inline int64_t unixSeconds(SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

class RealClock final : public Clock {
public:
    SysTime now() override { return std::chrono::system_clock::now(); }
    MonoTime steadyNow() override { return std::chrono::steady_clock::now(); }
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;
};

// A clock that moves only when told. Wall and monotonic time advance together.
// With autoAdvance set, every sleep moves time forward by its own length and
// returns at once, which runs timed loops at full speed.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000)), bool autoAdvance = false);
    SysTime now() override;
    MonoTime steadyNow() override;
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;

    void advance(std::chrono::nanoseconds d);
    // Steps the wall clock alone (as an NTP correction would); monotonic time stays.
    void setWall(SysTime t);
    // Blocks until at least n sleepers wait on this clock. A sleeper is a sleep
    // whose end has not come yet: one that advance() has ended no longer counts,
    // even before its thread has woken, so advance() then waitForSleepers(n)
    // waits for the loops to have run and gone back to sleep.
    void waitForSleepers(std::size_t n);
    std::size_t sleepers();

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    SysTime wall_;
    MonoTime mono_;
    bool auto_;
    std::multiset<MonoTime> ends_;  // of the sleeps in progress

    std::size_t sleepersLocked() const;
};

// Installs a clock for the life of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { setClock(&c); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace velor
