// Stands in for the meters, the health loop and the foreign-VPN scan until they
// are built: the loops return at once (rates stay 0, no failover, no scan) and a
// speed check fails with a clear error.
#include "helper/tunnel/loops.h"

namespace velor {

void trafficLoop(App&) {}
void watch(App&) {}
void foreignVPNLoop(App&) {}

Result<int64_t> speedCheck(App&) { return fail("замер скорости пока недоступен"); }

}  // namespace velor
