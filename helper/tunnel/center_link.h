// What the tunnel side of the system service needs of the provider account
// client: the verified bootstrap's channels, the provider channel check and the
// stored route of the selected channel. The account client installs its own
// functions here at start-up; until it does, the defaults answer with a clear
// error where they cannot act.
#pragma once

#include <functional>
#include <vector>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct App;
struct ServiceApp;

struct CenterLink {
    // One channel per node of the service's verified bootstrap.json.
    std::function<Result<std::vector<Channel>>(App&)> bootstrapChannels;
    // The provider channel check applied to every channel the guard lets through.
    std::function<Status(const Channel&)> validateCenterChannel;
    // Stores the route of the active channel for the bound owner.
    std::function<Status(ServiceApp&)> saveSelectedCenterRoute;
};

// The link in force for this process.
CenterLink& centerLink();
// The defaults, for putting them back.
CenterLink defaultCenterLink();

}  // namespace velor
