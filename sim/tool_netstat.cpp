// netstat: the routing table (-rn, -rn -f inet). Other listings are not
// simulated by this build of the tool.
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

int netstatMain(ToolContext& ctx) {
    if (auto status = netstatRoutesMain(ctx)) return *status;
    ctx.err << "netstat: this call is not simulated\n";
    return 64;
}

}  // namespace velor::sim
