// The application's copy of the user helper's GET /status document, and the
// speed-check reply of POST /check.
//
// Decoding is lenient about missing keys and strict about types: every key
// may be missing (or null) and then keeps its default, while a key holding a
// value of the wrong JSON type fails the whole decoding, so the caller keeps
// the status it had. Keys beyond these are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velor::app {

// Inside velor::app this name hides velor::Status (no value or an error):
// spell that one out there.
//
// Fields carry their JSON keys as names; two keys are C++ keywords and take a
// trailing underscore ("auto" -> auto_, "protected" -> protected_).
struct Status {
    bool running = false;             // the tunnel's engine runs
    int64_t active = 0;               // index of the active channel in `channels` (not checked here)
    bool auto_ = true;                // automatic failover to another channel is allowed
    int64_t latency_ms = 0;           // last probe round trip, 0 when none
    int64_t down_bps = 0;             // current receive rate
    int64_t up_bps = 0;               // current send rate
    int64_t peak_bps = 0;             // peak rate
    std::vector<int64_t> best_bps;    // best measured speed per channel
    int64_t check_wait_ms = 0;        // until the next speed check is allowed
    int64_t check_total_ms = 0;       // length of that wait
    int64_t check_next_ms = 5000;     // interval figure of speed checks
    std::string message;              // the user helper's message to the user; empty when all is well
    std::vector<std::string> channels;             // channel names in index order
    std::optional<bool> allow_server_selection;    // absent when not said; only true allows picking
    bool helper = false;              // the system service is installed and answering
    bool helper_outdated = false;     // it answers but is older than this build expects
    std::optional<bool> center_routing;  // the service reports routing of provider calls
    bool primary = false;             // the tunnel runs and owns the default route
    bool autoconnect = false;         // connect when the user helper starts
    bool protected_ = false;          // strict protection is on
    bool protection_armed = false;    // the guard's rules are loaded
    bool verified = false;            // the running channel passed a probe since it connected

    // The starting status: every default, with these channels and helper flag.
    Status() = default;
    Status(std::vector<std::string> channels_, bool helper_) : channels(std::move(channels_)), helper(helper_) {}

    bool operator==(const Status&) const = default;
};

// Decodes a GET /status body; fails when it is not a JSON object or a key has
// the wrong type.
Result<Status> decodeStatus(std::string_view body);

struct SpeedCheckResult {
    int64_t bps = 0;      // measured speed, bits per second
    std::string channel;  // the measured channel's name
    bool operator==(const SpeedCheckResult&) const = default;
};

// Decodes a POST /check reply; both keys are required.
Result<SpeedCheckResult> decodeSpeedCheck(std::string_view body);

}  // namespace velor::app
