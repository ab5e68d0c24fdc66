// Stand-in until the tool readers are written: every reader gives the empty
// "unknown" result that its callers already tolerate (no uplink binding, the
// 1.1.1.1 fallback for direct DNS, no corporate resolvers, no default route).
// Nothing here reads the system yet.
#include "helper/tunnel/netenv.h"

namespace velor {

std::string egressMark() { return {}; }

std::string physicalInterface() { return {}; }

std::vector<std::string> networkResolvers() { return {}; }

std::pair<std::vector<std::string>, std::vector<resolver>> systemResolvers() { return {}; }

bool weOwnDefaultRoute() { return false; }

std::string networkSnapshot() { return {}; }

std::vector<int> tunnelOwnerPIDs(const std::string&) { return {}; }

}  // namespace velor
