// The system service's side of relayed provider calls and the per-user route cache.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.h"
#include "helper/command.h"

namespace velor {

struct App;

// The body of op "center_api": checks the caller and the call, and makes it
// through the caller's current node within limit.
Result<CenterAPIReply> daemonCenterAPI(App& app, std::chrono::milliseconds limit, uint32_t peer, const Command& cmd);

// Deletes credentials/<uid>.center-route; a missing file is no error.
Status clearCenterRoute(App& app, uint32_t uid);

}  // namespace velor
