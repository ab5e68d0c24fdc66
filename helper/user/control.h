// The control socket of the user helper: the status document the application
// polls, the plain-language error phrases, the speed-check limiter and the
// connection routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/fd.h"
#include "common/result.h"

namespace velor {

struct UserApp;
namespace http {
class Router;
}

// One row of errorWords: a substring of an error text and the phrase shown instead.
struct ErrorWord {
    const char* substring;
    const char* phrase;
};
// The ordered table human() searches; the first row that occurs wins.
const std::vector<ErrorWord>& errorWords();
// The plain phrase for an error text; the text itself when no row matches.
std::string human(std::string_view errorText);
inline std::string human(const Error& e) { return human(e.message); }
// Empty for success.
inline std::string human(const Status& s) { return s ? std::string() : human(s.error()); }

// One speed check per interval. Counts in monotonic time, so a wall-clock step
// neither blocks checks for long nor lets two through at once.
class CheckLimiter {
public:
    static constexpr std::chrono::seconds kInterval{5};

    // (true, 0) and the check counts as made now; or (false, the time still to wait).
    std::pair<bool, std::chrono::nanoseconds> allow(MonoTime now);
    // (remaining, interval) while a wait runs, else (0, 0). Changes nothing.
    std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> wait(MonoTime now);

private:
    std::chrono::nanoseconds remainingLocked(MonoTime now) const;
    std::mutex mu_;
    bool used_ = false;  // no check yet: allowed at once
    MonoTime last_{};
};

// The GET /status document, fields in the order of its keys.
struct StatusView {
    bool allowServerSelection = false;
    bool running = false;
    int active = 0;
    bool autoFailover = true;  // "auto"
    bool helper = false;
    bool helperOutdated = false;
    bool centerRouting = false;
    bool primary = false;
    bool verified = false;
    int64_t latencyMs = 0;
    int64_t downBps = 0;
    int64_t upBps = 0;
    int64_t peakBps = 0;
    std::vector<int64_t> bestBps;
    int64_t checkWaitMs = 0;
    int64_t checkTotalMs = 0;
    int64_t checkNextMs = 5000;
    std::string message;
    std::vector<std::string> channels;
    bool autoconnect = false;
    bool protectedOn = false;  // "protected"
    bool protectionArmed = false;
};
nlohmann::ordered_json statusJSON(const StatusView& v);

// The state the status document shows, read as GET /status reads it (after a
// synchronisation with the system service).
StatusView statusView(UserApp& app);

// The body of a successful POST /check.
struct SpeedCheckResult {
    int64_t bps = 0;
    std::string channel;
    int64_t waitMs = 0;
};
nlohmann::ordered_json speedCheckJSON(const SpeedCheckResult& r);

// Records a measured speed for the channel the check started on. Refused when
// the engine stopped, another channel became active, or the list changed so that
// the index no longer names the same channel.
Result<SpeedCheckResult> recordSpeedCheck(UserApp& app, int index, const std::string& channelID, int64_t bps);

// False without an account; else the personal profile's server-selection flag.
bool allowServerSelection(UserApp& app);

// The 429 text: the wait rounded to whole seconds, halves away from zero.
std::string retryText(std::chrono::nanoseconds remaining);

// Registers every route of the control socket, in order.
void registerControlRoutes(UserApp& app, http::Router& r);

// The control socket: refuses when another user helper answers on path,
// replaces a stale file, and creates the socket owner-only.
Result<Fd> listenControl(const std::string& path);

// The peer at the other end of a control connection runs as this process's user.
bool peerIsOwnUser(int fd);

// Serves the control routes on a listener from listenControl until the process
// ends; only the user helper's own user may connect. Returns when serving fails.
Status serveControl(UserApp& app, int listenFd);

}  // namespace velor
