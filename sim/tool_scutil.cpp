// scutil: the read-only DNS listing (--dns). The command language on standard
// input is not simulated by this build of the tool.
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

int scutilMain(ToolContext& ctx) {
    if (ctx.args == std::vector<std::string>{"--dns"}) return scutilDNSMain(ctx);
    ctx.err << "scutil: this call is not simulated\n";
    return 64;
}

}  // namespace velor::sim
