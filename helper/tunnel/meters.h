// The traffic meters (the engine's stream of byte rates) and the speed check (a
// timed download through the active channel).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "helper/tunnel/engine.h"

namespace velor {

struct UserApp;

// Reads the engine's traffic stream while an engine runs and keeps upBps,
// downBps and peakBps; the rates are 0 while none runs. Returns when stop is
// requested.
void trafficLoop(UserApp& app, std::stop_token stop);

// One reading of the stream: a plain GET /traffic on 127.0.0.1:port with the
// bearer secret, sent once the other end is the service's engine
// (serviceEngine), read until it ends, fails, the engine stops or stop is
// requested. An error when it could not be opened or was refused.
Status readTraffic(UserApp& app, int port, const std::string& secret, std::stop_token stop);

// Raises peakBps to bps when that is higher.
void notePeak(UserApp& app, int64_t bps);

// bytes * 8 * 10^9 / nanoseconds, in integers.
int64_t bitsPerSecond(int64_t bytes, std::chrono::nanoseconds d);

// Reads up to n bytes of a body; 0 at its end.
using bodyReader = std::function<Result<size_t>(char* buf, size_t n)>;
using monoClock = std::function<MonoTime()>;

// The speed of a download body: the first data read starts the clock and is
// not counted; the window runs from the first read at least 2 s after it to the
// first read at least 6 s after it. A window of at least 1 s gives its rate,
// else the rate of everything after the first read, else
// "недостаточно данных для проверки".
Result<int64_t> measureSpeed(const bodyReader& body, const monoClock& clock);

// Where the speed check downloads from: a public host serving a large file
// that honours byte ranges.
struct speedTarget {
    std::string host;
    int port = 443;
    std::string path = "/100mb.test";
    std::string range = "bytes=0-99999999";
};
const speedTarget& speedTestTarget();

inline constexpr std::chrono::seconds kSpeedCheckLimit{10};

// The download of t over HTTPS through the SOCKS5 entry 127.0.0.1:port (user
// "velor", password secret, sent once the other end is vouched for as
// engine's), certificates checked against the system's trust store, all
// within 10 seconds; its speed in bits per second. A status other than 206:
// "источник ответил %d".
Result<int64_t> speedCheckThrough(const speedTarget& t, int port, const std::string& secret,
                                  const engineHolder& engine);

// The speed of the active channel, through the engine's main entry.
Result<int64_t> speedCheck(UserApp& app);

}  // namespace velor
