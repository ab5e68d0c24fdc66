// Installing the provider profile in the system service (op "profile").
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "helper/channels.h"
#include "helper/command.h"

namespace velor {

struct App;

// Fetches, checks and installs the personal profile for peer; the installed
// channels, with their credentials.
Result<std::vector<Channel>> installCenterProfile(App& app, uint32_t peer, const Command& cmd);

}  // namespace velor
