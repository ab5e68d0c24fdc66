// The user helper's background loops and the speed check.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace velor {

struct App;

void trafficLoop(App& app);     // the engine's traffic rates
void watch(App& app);           // health probes and failover
void foreignVPNLoop(App& app);  // other VPNs on this Mac
// Measures the active channel's download speed in bits per second.
Result<int64_t> speedCheck(App& app);

}  // namespace velor
