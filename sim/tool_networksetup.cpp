// networksetup: the read-only listings of the network services (service
// order, all services, a service's manual DNS servers).
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

int networksetupMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    const auto& services = ctx.state.Services;
    if (a == std::vector<std::string>{"-listnetworkserviceorder"}) {
        ctx.out << "An asterisk (*) denotes that a network service is disabled.\n";
        int n = 0;
        for (const auto& s : services) {
            // The number advances only for enabled services: enabled, disabled, enabled prints
            // (1), (*), (2). Moving the increment out of this branch would leave gaps.
            if (s.Enabled) ctx.out << "(" << ++n << ") " << s.Name << "\n";
            else ctx.out << "(*) " << s.Name << "\n";
            ctx.out << "(Hardware Port: " << s.HardwarePort << ", Device: " << s.Device << ")\n\n";
        }
        return 0;
    }
    if (a == std::vector<std::string>{"-listallnetworkservices"}) {
        ctx.out << "An asterisk (*) denotes that a network service is disabled.\n";
        for (const auto& s : services) ctx.out << (s.Enabled ? "" : "*") << s.Name << "\n";
        return 0;
    }
    if (a.size() == 2 && a[0] == "-getdnsservers") {
        const NetworkService* s = nullptr;
        // The name must match exactly, without the asterisk that the listing puts before a
        // disabled service. The loop runs to the end, so the last of several equal names is taken.
        for (const auto& candidate : services)
            if (candidate.Name == a[1]) s = &candidate;
        if (!s) {
            ctx.out << a[1] << " is not a recognized network service.\n** Error: The parameters were not valid.\n";
            return 4;
        }
        // An empty list still succeeds with status 0, so a caller has to tell this sentence from
        // addresses by its text; the loop below then prints nothing.
        if (s->DNSServers.empty()) ctx.out << "There aren't any DNS Servers set on " << s->Name << ".\n";
        for (const auto& d : s->DNSServers) ctx.out << d << "\n";
        return 0;
    }
    ctx.err << "networksetup: this call is not simulated\n";
    return 64;
}

}  // namespace velor::sim
