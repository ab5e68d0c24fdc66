// netstat -rn: the IPv4 routing table (the model keeps no IPv6 routes, so the
// Internet6 section of the plain form is empty).
#include <algorithm>
#include <iomanip>
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

namespace {

// The destination as netstat abbreviates it: "default", a host's address, or
// a network without the zero parts past its mask ("127", "192.168.1"), with
// "/bits" when the mask does not end at a whole part ("0/1", "10.8/14").
std::string shownDestination(const std::string& destination) {
    auto p = routePrefix(destination);
    if (!p) return destination;
    if (p->bits == 0 && destination == "default") return "default";
    if (p->bits == 32) return formatIPv4(p->network);
    int parts = std::max(1, (p->bits + 7) / 8);
    for (int i = parts; i < 4; ++i)
        if ((p->network >> (24 - 8 * i)) & 255) parts = i + 1;
    std::string text;
    for (int i = 0; i < parts; ++i) text += (i ? "." : "") + std::to_string((p->network >> (24 - 8 * i)) & 255);
    if (p->bits != parts * 8) text += "/" + std::to_string(p->bits);
    return text;
}

}  // namespace

void printRoutingTable(const State& s, std::ostream& out, bool withInet6) {
    out << "Routing tables\n\nInternet:\n";
    out << std::left << std::setw(19) << "Destination" << std::setw(19) << "Gateway" << std::setw(20) << "Flags"
        << "Netif Expire\n";
    for (const auto& r : s.Routes) {
        // A link-level gateway names the interface by the index the other tools show.
        std::string gateway = r.Gateway;
        if (gateway.rfind("link#", 0) == 0 && interfaceIndex(s, r.Interface) > 0)
            gateway = "link#" + std::to_string(interfaceIndex(s, r.Interface));
        out << std::left << std::setw(19) << shownDestination(r.Destination) << std::setw(19) << gateway
            << std::setw(20) << r.Flags << std::right << std::setw(5) << r.Interface << "       \n";
    }
    if (withInet6) {
        out << "\nInternet6:\n";
        out << std::left << std::setw(39) << "Destination" << std::setw(39) << "Gateway" << std::setw(20) << "Flags"
            << "Netif Expire\n";
    }
}

std::optional<int> netstatRoutesMain(ToolContext& ctx) {
    bool routes = false, inetOnly = false;
    const auto& a = ctx.args;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "-f" && i + 1 < a.size() && a[i + 1] == "inet") {
            inetOnly = true;
            ++i;
            continue;
        }
        if (a[i].size() < 2 || a[i][0] != '-' || a[i].find_first_not_of("rn", 1) != std::string::npos) return std::nullopt;
        routes = routes || a[i].find('r') != std::string::npos;
    }
    if (!routes) return std::nullopt;
    printRoutingTable(ctx.state, ctx.out, !inetOnly);
    return 0;
}

}  // namespace velor::sim
