// route: the lookup mode (route [-n] get <destination>) over the model's
// routing table.
#include <iomanip>
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

namespace {

// The flags netstat shows as letters, by the names route prints, in bit order.
std::string flagNames(const std::string& letters) {
    static const struct {
        char letter;
        const char* name;
    } bits[] = {
        {'U', "UP"},        {'G', "GATEWAY"},   {'H', "HOST"},      {'R', "REJECT"},    {'D', "DYNAMIC"},
        {'M', "MODIFIED"},  {0, "DONE"},        {'C', "CLONING"},   {'X', "XRESOLVE"},  {'L', "LLINFO"},
        {'S', "STATIC"},    {'B', "BLACKHOLE"}, {'2', "PROTO2"},    {'1', "PROTO1"},    {'c', "PRCLONING"},
        {'W', "WASCLONED"}, {'3', "PROTO3"},    {'b', "BROADCAST"}, {'m', "MULTICAST"}, {'I', "IFSCOPE"},
        {'i', "IFREF"},     {'Y', "PROXY"},     {'r', "ROUTER"},    {'g', "GLOBAL"},
    };
    // Names come out in table order, whatever the order of the letters: "UGS" gives
    // "<UP,GATEWAY,DONE,STATIC>". A letter the table lacks is ignored.
    std::string out;
    for (const auto& b : bits) {
        // A route that answers a lookup is complete: DONE is always set.
        if (b.letter != 0 && letters.find(b.letter) == std::string::npos) continue;
        out += (out.empty() ? "" : ",") + std::string(b.name);
    }
    return "<" + out + ">";
}

// Takes 0 to 32 bits. Zero is handled apart because shifting a 32-bit value by 32 is undefined; 24
// shifts by 8 and gives 0xffffff00.
std::string dottedMask(int bits) { return formatIPv4(bits == 0 ? 0 : ~uint32_t(0) << (32 - bits)); }

}  // namespace

int routeMain(ToolContext& ctx) {
    // A copy, so that a leading -n can be dropped; the output is the same with or without it.
    std::vector<std::string> a = ctx.args;
    if (!a.empty() && a[0] == "-n") a.erase(a.begin());
    if (a.size() != 2 || a[0] != "get") {
        ctx.err << "route: this call is not simulated\n";
        return 64;
    }
    const std::string& dest = a[1];
    const Route* r = nullptr;
    if (dest == "default") {
        for (const auto& candidate : ctx.state.Routes) {
            // Routes flagged I (IFSCOPE) are passed over, so the first other route with a
            // zero-length prefix is taken as the default.
            if (candidate.Flags.find('I') != std::string::npos) continue;
            if (auto p = routePrefix(candidate.Destination); p && p->bits == 0) r = &candidate;
            if (r) break;
        }
    } else if (auto address = parseIPv4(dest)) {
        r = routeTo(ctx.state, *address);
    } else {
        ctx.err << "route: bad address: " << dest << "\n";
        return 1;
    }
    if (!r) {
        ctx.err << "route: writing to routing socket: not in table\n";
        return 1;
    }
    auto p = routePrefix(r->Destination);
    ctx.out << "   route to: " << dest << "\n";
    // Shows the network of the route that matched, not the address asked for, which stands in the
    // line above.
    ctx.out << "destination: " << (p->bits == 0 ? "default" : formatIPv4(p->network)) << "\n";
    // A 32-bit prefix names a single host, so it gets no mask line.
    if (p->bits < 32) ctx.out << "       mask: " << (p->bits == 0 ? "default" : dottedMask(p->bits)) << "\n";
    // A gateway starting with "link#" names a link and not a next hop, so the line is left out.
    // rfind with position 0 tests the start of the string only.
    if (!r->Gateway.empty() && r->Gateway.rfind("link#", 0) != 0) ctx.out << "    gateway: " << r->Gateway << "\n";
    ctx.out << "  interface: " << r->Interface << "\n";
    ctx.out << "      flags: " << flagNames(r->Flags) << "\n";
    const Interface* i = ctx.state.interface(r->Interface);
    ctx.out << " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
    // One value for each title printed above, in the same order. Only the seventh, mtu, comes from
    // the model, or is 1500 if the interface is not in it.
    int values[] = {0, 0, 0, 0, 0, 0, i ? i->MTU : 1500, 0};
    // setw holds for one output only, so it is set again for each value.
    for (int v : values) ctx.out << std::setw(8) << v << "  ";
    ctx.out << "\n";
    return 0;
}

}  // namespace velor::sim
