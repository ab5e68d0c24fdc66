// Stands in for the network probes until they are built: no default route is
// seen and the tunnel never counts as owning it.
#include "helper/tunnel/probes.h"

namespace velor {

std::string egressMark() { return ""; }

bool weOwnDefaultRoute() { return false; }

}  // namespace velor
