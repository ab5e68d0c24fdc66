// The user helper's health loop: it probes the running tunnel through the
// engine, tells apart a missing network, a changed network, a missing channel
// and a system that does not use a working tunnel, and reacts to each (wait,
// reconnect, count misses and fail over, record and restart).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "helper/channels.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/netenv.h"

namespace velor {

struct UserApp;

// One probe: a plain HTTP GET of host and path that must answer code.
struct target {
    std::string host;
    std::string path;
    std::string code;
};

// The probe server every node runs on its own loopback, reached through the
// channel; the engine sends this address there.
const std::vector<target>& probeTargets();

// Check entry of channel i: 127.0.0.1:(kCheckPortBase + i).
inline constexpr int kCheckPortBase = 24110;

// What a failed probe means.
enum class verdict { waitNetwork = 0, reconnect = 1, countMiss = 2 };
// "ждать_сеть", "переподключить", "считать_промах".
std::string String(verdict v);
// An empty egress mark: no network. A lost network or another mark than the one
// taken at connect: the network changed. Otherwise the channel missed.
verdict decide(const std::string& mark, const std::string& was, bool netLost);

inline constexpr std::chrono::seconds kProbeLimit{4};
inline constexpr std::chrono::seconds kCalmPace{5};
inline constexpr std::chrono::seconds kMissPace{1};
inline constexpr std::chrono::seconds kFlickerWindow{180};
inline constexpr int kFlickerMisses = 3;  // more than this many in the window flickers
inline constexpr std::chrono::seconds kStackRestartGap{120};
inline constexpr std::chrono::seconds kIncidentGap{600};

// One probe through the engine's local SOCKS5 entry on 127.0.0.1:port, with
// the engine's user name and secret, sent once the other end is vouched for as
// engine's (vouchEngineConnection); its time, all within 4 seconds.
Result<std::chrono::nanoseconds> ask(int port, const std::string& secret, const target& t,
                                     const engineHolder& engine);
// One probe as the caller sends it (ask, with the engine it vouches for).
using askFunction = std::function<Result<std::chrono::nanoseconds>(int port, const std::string& secret, const target&)>;
// Each target in turn, asked through ask; the first success, else the last error.
Result<std::chrono::nanoseconds> probe(const askFunction& ask, int port, const std::string& secret);

// The same requests sent directly through the system's routing (no proxy, 4 s,
// no keep-alive) to port 80 of each target's host; the first reply with the
// target's code is success, else the last error.
Status probeAppPath(const std::vector<target>& targets, int port = 80);
Status probeAppPath();

// Two names that resolve whenever the Mac's DNS works.
const std::vector<std::string>& dnsCheckNames();
// True when none of the names resolves through the system resolver (each try
// bounded by 4 seconds); the first success gives false.
bool systemBroken(const std::vector<std::string>& names);
bool systemBroken();

// The misses at most 180 s old, and whether more than 3 remain.
std::pair<std::vector<SysTime>, bool> flickering(std::vector<SysTime> misses, SysTime now);
// A second finding in a row, and at least 120 s since the last restart.
bool shouldRestartStack(int previous, SysTime lastRestart, SysTime now);
// The other channels' indices in list order, stably ranked by their relation
// to channel from: same kind (quic or not) on another server, other kind on the
// same server, same kind on the same server, other kind on another server.
std::vector<int> switchOrder(const std::vector<Channel>& list, int from);

// "сбой-YYYY-MM-DD-HHMM.txt" in local time.
std::string incidentFileName(SysTime t);
std::string incidentText(SysTime t, const std::string& channel, const std::string& cause, const std::string& snapshot);

// What the loop calls outside itself; tests replace any of them.
struct healthLinks {
    std::function<void()> syncFromDaemon;
    std::function<Status(int)> connectChannel;
    std::function<Status(int)> switchChannel;
    std::function<Status(const std::string&)> dumpEngine;  // the command dump_engine
    std::function<void(const char* kind, const Status& result, int from, int to)> diagnostic;
    std::function<std::string(const std::string&)> human;
    std::function<std::string()> egressMark;
    std::function<bool()> weOwnDefaultRoute;
    std::function<bool()> systemBroken;
    std::function<Status()> probeAppPath;
    askFunction ask;
    // The primary servers of the system's DNS configuration (the redirection's
    // own address passed over), named when the system's DNS does not answer.
    std::function<std::vector<std::string>()> primaryResolvers;
    std::function<std::string()> networkSnapshot;
};

class healthLoop {
public:
    healthLoop(UserApp& app, healthLinks links);

    // One cycle without its sleep.
    void cycle();
    // 5 s while no misses are being counted, else 1 s.
    std::chrono::nanoseconds nextProbeIn();
    // Cycles until stop is requested.
    void run(std::stop_token stop);

    void noteAlive(std::chrono::nanoseconds took);
    void noteNoNetwork();
    void noteBrokenSystemDNS(int active, std::chrono::nanoseconds took);
    void noteStackMiss(int active, const Error& cause);
    void noteMiss(int active, const Error& cause);
    void reconnect(int active, const std::string& why);
    void switchAway(int from, const std::string& why);
    void saveIncident(int active, const std::string& cause);
    void dumpEngineTail(const std::string& reason);

private:
    std::string channelID(int index) const;  // "нет" outside the list
    UserApp& app_;
    healthLinks links_;
};

}  // namespace velor
