// What bounds one operation that waits on the outside world: the caller's
// cancellation and its deadline on the process clock. Passed down unchanged, so
// every layer stops when the caller gives up, and narrowed where a layer has a
// shorter limit of its own.
#pragma once

#include <chrono>
#include <stop_token>

#include "common/clock.h"
#include "common/errors.h"
#include "common/result.h"

namespace velor {

struct callContext {
    std::stop_token stop;
    MonoTime deadline = MonoTime::max();

    // The same cancellation with the deadline no later than now + limit.
    callContext within(std::chrono::nanoseconds limit) const {
        callContext c = *this;
        MonoTime t = steadyNow() + limit;
        if (t < c.deadline) c.deadline = t;
        return c;
    }
    // within(limit) for a positive limit; a limit of 0 or less leaves the
    // caller's deadline alone.
    callContext bounded(std::chrono::nanoseconds limit) const { return limit.count() > 0 ? within(limit) : *this; }
    bool canceled() const { return stop.stop_requested(); }
    bool expired() const { return deadline != MonoTime::max() && steadyNow() >= deadline; }
    // "context canceled" or "context deadline exceeded" once the context has ended.
    Status err() const {
        if (canceled()) return fail(canceledError(kCanceled));
        if (expired()) return fail(timeoutError(kDeadlineExceeded));
        return {};
    }
};

}  // namespace velor
