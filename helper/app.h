// The central state record of helper. One per process, built by start-up as
// the record of its role: ServiceApp in the system service, UserApp in the
// user helper. App is the part both roles share; what only one role keeps is
// a member of that role's record alone, so the other role cannot reach it.
//
// Lock order (a lock may be taken while holding only locks above it):
//   1. commandMu (service) or startupIntentMu (user)
//   2. engineLifecycleMu (service), released before a stop waits for the engine;
//      in the user helper the account's refreshMu, then the account's mu
//      (helper/account/center_account.h)
//   3. mu
//   4. stateMu
//   5. cfgMu
//   6. the speed-check limiter's lock (user)
//   7. the engine tail's lock (service), then its journal's lock; journal locks are innermost
// updateIntentMu (user) is always taken alone. The guard and the DNS redirector
// (service) keep their own locks and never take mu.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/waitgroup.h"
#include "helper/channels.h"
#include "helper/journal.h"
#include "helper/tail.h"

namespace velor {

// Owned by later subsystems; absent (null) until their start-up creates them.
class DNSRedirector;     // system DNS redirection (service)
class Guard;             // packet-filter guard (service)
class CenterAccount;     // provider account (user)
class AppUpdater;        // update service (user)
class DiagnosticsQueue;  // diagnostics (user)
class CheckLimiter;      // one speed check per 5 seconds (user)
class EngineProcess;     // the running engine child (service)
struct Command;          // command-socket messages
struct Reply;

// A one-slot wake-up queue: notify() never blocks and coalesces.
class Notify {
public:
    void notify() {
        std::lock_guard lk(mu_);
        set_ = true;
        cv_.notify_all();
    }
    // Waits for a notification (consuming it) until stop is requested; false when stopped.
    bool wait(std::stop_token stop) {
        std::unique_lock lk(mu_);
        bool got = cv_.wait(lk, stop, [&] { return set_; });
        if (got) set_ = false;
        return got;
    }
    bool tryTake() {
        std::lock_guard lk(mu_);
        bool was = set_;
        set_ = false;
        return was;
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool set_ = false;
};

// What both roles keep: the configuration, the state file, the journal and the
// run state that either role reports.
struct App {
    // --- configuration ---
    // Guarded by cfgMu and replaced whole, never edited in place: a reader keeps
    // the list it took even when a writer replaces it meanwhile.
    std::shared_ptr<const Config> cfg = std::make_shared<const Config>();
    std::string enginePath;  // once
    std::string stateDir;    // once

    // --- locks ---
    std::mutex mu;  // run state
    mutable std::shared_mutex cfgMu;
    std::mutex stateMu;  // state.json read-modify-write

    // --- journal ---
    std::shared_ptr<Journal> log;  // "daemon" or "helper"; once

    // --- run state (mu) ---
    bool running = false;
    int active = 0;

    // --- channel list and state file ---
    ChannelList channels() const;                 // shared, read under cfgMu
    Config configuration() const;                 // a copy, read under cfgMu
    void setChannels(std::vector<Channel> list);  // replaces the list whole under cfgMu
    void setConfiguration(Config c);              // replaces cfg whole under cfgMu
    std::string statePath() const;                // stateDir + "/state.json"
    // Lenient: a missing or broken file is the empty state. Takes no lock.
    State loadState() const;
    // Replaces state.json atomically, mode 0600; a failed write is not reported.
    void saveState(const State& s) const;
    bool autoconnectWanted() const;
    // Remembers the channel at index; false (and nothing written) when the index
    // is outside the list as it is now.
    bool rememberChannel(int index);
    // Same, for a channel whose identity the caller captured before a network call.
    void rememberChannelID(const std::string& id);
    void setAutoconnect(bool on);
    // Index of the first channel whose ID is the remembered one; 0 when none is.
    int rememberedChannel() const;
    // Keeps the larger of the stored best and bitsPerSecond, stamps checked_at now.
    // Called with mu held.
    void rememberSpeed(const std::string& id, int64_t bitsPerSecond);
    // One best speed per channel of channels(), in list order; 0 without a memo.
    std::vector<int64_t> bestSpeeds() const;
};

// The system service's record: the console owner, the one engine it runs, the
// guard, the DNS redirection and the command serialization.
struct ServiceApp : App {
    // --- locks ---
    std::mutex commandMu;          // all commands but "status", and the console watch
    std::mutex engineLifecycleMu;  // admit, retire, stop

    // --- owner (mu) ---
    uint32_t ownerUID = 0;
    bool ownerSet = false;
    bool centerProfileReady = false;

    // --- engine process (mu) ---
    std::shared_ptr<EngineProcess> cmd;
    std::string workDir;
    std::shared_ptr<Notify> engineDone;  // closed when the engine was waited for
    std::shared_ptr<EngineProcess> stopping;

    std::string engineSecret;  // commandMu; the secret of the last accepted start

    std::shared_ptr<EngineTail> engineLog;  // once
    std::shared_ptr<DNSRedirector> dns;     // once
    std::shared_ptr<Guard> guard;           // once
};

// The user helper's record: the account, updates and diagnostics, the
// connection attempts and health of the tunnel, the service's state as it
// reports it, and the tracked background work.
struct UserApp : App {
    // --- tracked background work ---
    std::stop_source backgroundContext;      // cancelled on SIGINT or SIGTERM
    bool backgroundSet = false;              // false: workers run with a context never cancelled
    std::function<void()> cancelBackground;  // once: cancels backgroundContext
    WaitGroup backgroundWorkers;             // workers of startBackgroundWorker while they run

    // --- locks ---
    std::mutex startupIntentMu;  // user connection actions vs automatic attempts
    std::mutex updateIntentMu;   // update intent and the two counters below

    uint64_t updateIntentGeneration = 0;  // updateIntentMu
    int updateManualActive = 0;           // updateIntentMu

    std::function<void()> startupCancel;    // mu; empty when no attempt is pending
    std::shared_ptr<Notify> startupNotify;  // mu

    // --- the service's state, as reported (mu) ---
    bool protectedOn = false;      // "protected" (a C++ keyword): strict protection is on
    bool protectionArmed = false;  // the guard's rules are loaded
    pid_t enginePid = 0;           // the running engine's process; 0 when none was
    bool serviceRunning = false;   // "running" in the last answer the service gave

    // --- run state (mu) ---
    int fails = 0;
    int64_t latencyMs = 0;
    std::string lastError;
    bool autoFailover = false;  // "auto": failover allowed; true at start, never changed
    SysTime lastIncident{};
    std::set<int> tried;
    bool helper = false;
    bool helperOutdated = false;
    std::string helperStatusError;
    bool centerRouting = false;
    std::string netMark;
    bool netLost = false;
    int stackFails = 0;
    SysTime stackRestart{};
    bool verified = false;
    std::vector<SysTime> misses;

    std::string engineSecret;  // once

    // --- traffic meters ---
    std::atomic<int64_t> upBps{0};
    std::atomic<int64_t> downBps{0};
    std::atomic<int64_t> peakBps{0};

    std::shared_ptr<CheckLimiter> checks;
    std::shared_ptr<DiagnosticsQueue> diagnostics;  // once
    std::shared_ptr<CenterAccount> account;         // once
    std::shared_ptr<AppUpdater> updates;            // once

    // Replaces the command-socket exchange when set (tests).
    std::function<Result<Reply>(const Command&)> daemonRPC;

    // Called, with no lock held, when the service has stopped the tunnel: a
    // stop command it carried out, or a status of it no longer running where
    // the last one had it running. Set once by start-up (the account waits on it).
    std::function<void()> onTunnelStopped;

    // --- background workers ---
    // Makes ctx the background context (backgroundSet, cancelBackground). Start-up only.
    void setBackgroundContext(std::stop_source ctx);
    // Starts work on its own thread with the background context's token (a token
    // that is never cancelled while no context is set) and counts it in
    // backgroundWorkers until work returns.
    void startBackgroundWorker(std::function<void(std::stop_token)> work);
};

}  // namespace velor
