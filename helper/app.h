// The central state record of both roles of helper. One per process, built by
// start-up; the system service and the user helper use different subsets of it,
// and a field a role does not use keeps its zero value there.
//
// Lock order (a lock may be taken while holding only locks above it):
//   1. commandMu (service) or startupIntentMu (user)
//   2. engineLifecycleMu (service), released before a stop waits for the engine;
//      in the user helper the account's refreshMu, then the account's mu
//      (helper/account/center_account.h)
//   3. mu
//   4. stateMu
//   5. cfgMu
//   6. the speed-check limiter's lock
//   7. the engine tail's lock, then its journal's lock; journal locks are innermost
// updateIntentMu is always taken alone. The guard and the DNS redirector keep their
// own locks and never take mu.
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

struct App {
    // --- tracked background work (user) ---
    std::stop_source backgroundContext;  // cancelled on SIGINT or SIGTERM
    bool backgroundSet = false;          // false: workers run with a context never cancelled
    std::function<void()> cancelBackground;  // once: cancels backgroundContext
    WaitGroup backgroundWorkers;         // workers of startBackgroundWorker while they run

    // --- configuration ---
    // Guarded by cfgMu and replaced whole, never edited in place: a reader keeps
    // the list it took even when a writer replaces it meanwhile.
    std::shared_ptr<const Config> cfg = std::make_shared<const Config>();
    std::string enginePath;  // once
    std::string stateDir;    // once

    // --- locks ---
    std::mutex mu;                // run state
    mutable std::shared_mutex cfgMu;
    std::mutex commandMu;         // service: all commands but "status", and the console watch
    std::mutex startupIntentMu;   // user: user connection actions vs automatic attempts
    std::mutex updateIntentMu;    // user: update intent and the two counters below
    std::mutex stateMu;           // state.json read-modify-write
    std::mutex engineLifecycleMu; // service: admit, retire, stop

    uint64_t updateIntentGeneration = 0;  // updateIntentMu
    int updateManualActive = 0;           // updateIntentMu

    std::function<void()> startupCancel;  // mu; empty when no attempt is pending
    std::shared_ptr<Notify> startupNotify;  // mu

    // --- service ---
    uint32_t ownerUID = 0;   // mu
    bool ownerSet = false;   // mu
    bool centerProfileReady = false;  // mu
    std::shared_ptr<EngineProcess> cmd;       // mu
    std::string workDir;                      // mu
    std::shared_ptr<Notify> engineDone;       // mu (closed when the engine was waited for)
    std::shared_ptr<EngineProcess> stopping;  // mu

    // --- user ---
    bool protectedOn = false;      // mu; "protected" (a C++ keyword): strict protection is on, as reported
    bool protectionArmed = false;  // mu; the guard's rules are loaded, as reported
    pid_t enginePid = 0;           // mu; the running engine's process, as reported; 0 when none was

    // --- journals ---
    std::shared_ptr<Journal> log;          // "daemon" or "helper"; once
    std::shared_ptr<EngineTail> engineLog; // service; once

    // --- run state (mu) ---
    bool running = false;
    int active = 0;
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

    std::shared_ptr<DNSRedirector> dns;  // service; once
    std::string engineSecret;            // user: once; service: commandMu

    std::atomic<int64_t> upBps{0};
    std::atomic<int64_t> downBps{0};
    std::atomic<int64_t> peakBps{0};

    std::shared_ptr<CheckLimiter> checks;             // user
    std::shared_ptr<DiagnosticsQueue> diagnostics;    // user; once
    std::shared_ptr<CenterAccount> account;           // user; once
    std::shared_ptr<AppUpdater> updates;              // user; once
    std::shared_ptr<Guard> guard;                     // service; once

    // Replaces the command-socket exchange when set (tests).
    std::function<Result<Reply>(const Command&)> daemonRPC;

    // --- background workers ---
    // Makes ctx the background context (backgroundSet, cancelBackground). Start-up only.
    void setBackgroundContext(std::stop_source ctx);
    // Starts work on its own thread with the background context's token (a token
    // that is never cancelled while no context is set) and counts it in
    // backgroundWorkers until work returns.
    void startBackgroundWorker(std::function<void(std::stop_token)> work);

    // --- channel list and state file ---
    ChannelList channels() const;           // shared, read under cfgMu
    Config configuration() const;           // a copy, read under cfgMu
    void setChannels(std::vector<Channel> list);  // replaces the list whole under cfgMu
    void setConfiguration(Config c);              // replaces cfg whole under cfgMu
    std::string statePath() const;          // stateDir + "/state.json"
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

}  // namespace velor
