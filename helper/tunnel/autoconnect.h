// The start-up connection of the user helper: when autoconnect is on, the
// remembered channel is connected by itself, retried at once, every 10 seconds
// and whenever a provider profile arrives, until it connected, autoconnect was
// switched off, an engine already runs or a user action cancelled it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace velor {

struct App;
struct UserApp;
class Notify;

inline constexpr std::chrono::seconds kStartupRetry{10};

// What the attempt calls outside itself; tests replace any of them.
struct startupLinks {
    std::function<bool()> awaitingCenterProfile;
    std::function<Status(int)> connectChannel;
    std::function<Status()> disconnect;
    std::function<std::string()> egressMark;
};

// Takes the pending-attempt slot and starts the retried attempt; nothing when
// an attempt is already pending.
void startAutoconnect(UserApp& app, startupLinks links);
// Cancels a pending attempt; nothing when none is pending.
void cancelStartupConnection(UserApp& app);
// Wakes a pending attempt at once (a provider profile was applied).
void notifyStartupProfile(UserApp& app);

// The retry driver: attempt at once, then on every tick of interval and every
// wake-up from queue, until attempt answers done or ctx is cancelled.
void runStartupConnection(std::stop_token ctx, const std::shared_ptr<Notify>& queue, std::chrono::nanoseconds interval,
                          const std::function<bool()>& attempt);

// The channel a start-up connection connects: none while a provider profile is
// awaited or the list is empty; the remembered one in a lab build, otherwise
// only when the list is the provider profile's (its first id begins "center-").
std::optional<int> startupChannelIndex(App& app, const std::function<bool()>& awaitingCenterProfile);
std::optional<int> startupChannelIndex(App& app, const std::function<bool()>& awaitingCenterProfile, bool labBuild);

// One try of the start-up connection, to be run under startupIntentMu; true when done.
bool startupAttempt(UserApp& app, const startupLinks& links, std::stop_token ctx);

}  // namespace velor
