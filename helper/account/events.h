// The account-event stream: while the user is signed in and connected through
// a personal channel, GET /v1/events stays open through that same channel, so
// that a payment or a revoked device reaches the account within seconds. Only
// an event's id and kind are used.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/channels.h"
#include "helper/net/http.h"

namespace velor {

inline constexpr const char* kEventStreamUnavailable = "event stream unavailable";

// What a stream is bound to.
struct accountEventSelection {
    std::string token;
    Channel channel;  // the active personal channel, with its credentials
    velor::bootstrap bootstrap;

    bool same(const accountEventSelection& o) const {
        return token == o.token && bootstrap.Serial == o.bootstrap.Serial && channel == o.channel;
    }
};

// The stream's waits: 10 seconds for the reply's header, 65 seconds per read.
// Replaceable by tests.
streamLimits& accountEventLimits();

// The line parser: LF-separated lines (a CR before the LF dropped) of at most
// 16 KiB; "id:" and "event:" set the event's id and kind, an empty line ends
// the event, which is delivered when its id is set and not the last delivered
// one and its kind is "account" or "revoked". A delivered "revoked" ends the
// parse with success; otherwise the end of the input is reported as an error.
Status readAccountEvents(const byteSource& read, const std::function<void(const std::string& id, bool revoked)>& callback);

// The wait before the next stream after one that ended by itself after lived:
// twice the previous wait within 5 to 60 seconds when it lived at most a
// minute, else 5 seconds; then plus jitter, a share of up to a quarter.
std::chrono::nanoseconds nextEventDelay(std::chrono::nanoseconds previous, std::chrono::nanoseconds lived,
                                        const std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>& jitter);

}  // namespace velor
