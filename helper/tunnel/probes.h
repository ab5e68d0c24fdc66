// Probes of the network environment (user helper).
#pragma once

#include <string>

namespace velor {

// Default route's device, its IPv4 address and the gateway joined by blanks;
// empty without a default route.
std::string egressMark();
// The default route belongs to the engine's tunnel.
bool weOwnDefaultRoute();

}  // namespace velor
