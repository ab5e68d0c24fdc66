// scutil --dns: the resolver configuration the system derives from the
// dynamic store, first the default and supplemental resolvers, then the ones
// for queries scoped to a service's interface.
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

namespace {

// Empty lists, empty names and zero numbers leave out their lines, while flags and reach are
// printed for every resolver. The closing blank line separates it from the next block.
void printResolver(const State& s, const DNSResolver& r, int number, std::ostream& out) {
    out << "resolver #" << number << "\n";
    for (size_t i = 0; i < r.searchDomains.size(); ++i) out << "  search domain[" << i << "] : " << r.searchDomains[i] << "\n";
    if (!r.domain.empty()) out << "  domain   : " << r.domain << "\n";
    for (size_t i = 0; i < r.servers.size(); ++i) out << "  nameserver[" << i << "] : " << r.servers[i] << "\n";
    if (!r.interfaceName.empty())
        out << "  if_index : " << interfaceIndex(s, r.interfaceName) << " (" << r.interfaceName << ")\n";
    for (const auto& o : r.options) out << "  options  : " << o << "\n";
    if (r.timeout > 0) out << "  timeout  : " << r.timeout << "\n";
    out << "  flags    : " << r.flags << "\n";
    // Reachability is not probed: one configured server is enough to count as reachable, none
    // means not reachable.
    out << "  reach    : " << (r.servers.empty() ? "0x00000000 (Not Reachable)" : "0x00000002 (Reachable)") << "\n";
    if (r.order > 0) out << "  order    : " << r.order << "\n";
    out << "\n";
}

}  // namespace

// Derives the configuration from the state on each call, so it shows the state as it is now.
// Numbering starts again at 1 in the scoped part, so "resolver #1" can appear twice in one output.
void printDNSConfiguration(const State& s, std::ostream& out) {
    DNSConfiguration c = dnsConfiguration(s);
    out << "DNS configuration\n\n";
    int n = 1;
    for (const auto& r : c.resolvers) printResolver(s, r, n++, out);
    out << "DNS configuration (for scoped queries)\n\n";
    n = 1;
    for (const auto& r : c.scoped) printResolver(s, r, n++, out);
}

int scutilDNSMain(ToolContext& ctx) {
    printDNSConfiguration(ctx.state, ctx.out);
    return 0;
}

}  // namespace velor::sim
