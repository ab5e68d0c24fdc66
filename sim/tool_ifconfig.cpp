// ifconfig: the interfaces of the model, all of them or one, and their names
// (-l). Nothing is changed here: the model is edited by the tests.
#include <cstdio>
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

namespace {

// Renders the model's interfaces as text. ifconfigMain matches the exact argument list and hands
// each chosen interface to printInterface, which takes both the hex flag word and the flag names
// from one table, so the two agree.
struct FlagBit {
    const char* name;
    uint32_t bit;
};
// Table order sets the order of the printed names, whatever order the model holds them in; a flag
// without an entry here appears in neither form. UP, BROADCAST, RUNNING, SIMPLEX and MULTICAST
// give 0x1 + 0x2 + 0x40 + 0x800 + 0x8000, printed as 8843.
constexpr FlagBit kFlagBits[] = {
    {"UP", 0x1},         {"BROADCAST", 0x2}, {"DEBUG", 0x4},     {"LOOPBACK", 0x8},  {"POINTOPOINT", 0x10},
    {"SMART", 0x20},     {"RUNNING", 0x40},  {"NOARP", 0x80},    {"PROMISC", 0x100}, {"ALLMULTI", 0x200},
    {"OACTIVE", 0x400},  {"SIMPLEX", 0x800}, {"LINK0", 0x1000},  {"LINK1", 0x2000}, {"LINK2", 0x4000},
    {"MULTICAST", 0x8000},
};

std::string hexMask(const std::string& netmask) {
    auto m = parseIPv4(netmask);
    // A netmask that does not parse is printed as the model holds it.
    if (!m) return netmask;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", *m);
    return buf;
}

}  // namespace

uint32_t interfaceFlagBits(const Interface& i) {
    uint32_t bits = 0;
    for (const auto& f : kFlagBits)
        if (i.hasFlag(f.name)) bits |= f.bit;
    return bits;
}

void printInterface(const State&, const Interface& i, std::ostream& out) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", interfaceFlagBits(i));
    std::string names;
    for (const auto& f : kFlagBits)
        if (i.hasFlag(f.name)) names += (names.empty() ? "" : ",") + std::string(f.name);
    out << i.Name << ": flags=" << hex << "<" << names << "> mtu " << i.MTU << "\n";
    if (!i.Ether.empty()) out << "\tether " << i.Ether << "\n";
    bool p2p = i.hasFlag("POINTOPOINT");
    for (const auto& a : i.IPv4) {
        out << "\tinet " << a.Address;
        if (p2p) out << " --> " << (a.Destination.empty() ? a.Address : a.Destination);
        out << " netmask " << hexMask(a.Netmask);
        if (!p2p && !a.Broadcast.empty()) out << " broadcast " << a.Broadcast;
        out << "\n";
    }
    // An interface without a hardware address, such as a tunnel, gets no media or status line, so
    // its Active value does not show.
    if (!i.Ether.empty()) {
        out << "\tmedia: autoselect\n";
        out << "\tstatus: " << (i.Active ? "active" : "inactive") << "\n";
    }
}

int ifconfigMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    const auto& all = ctx.state.Interfaces;
    if (a.empty() || a == std::vector<std::string>{"-a"}) {
        for (const auto& i : all) printInterface(ctx.state, i, ctx.out);
        return 0;
    }
    if (a == std::vector<std::string>{"-l"}) {
        for (size_t n = 0; n < all.size(); ++n) ctx.out << (n ? " " : "") << all[n].Name;
        ctx.out << "\n";
        return 0;
    }
    // Excluding a leading dash makes an unsupported option end with 64 below, not as a missing
    // interface with 1.
    if (a.size() == 1 && !a[0].empty() && a[0][0] != '-') {
        const Interface* i = ctx.state.interface(a[0]);
        if (!i) {
            ctx.err << "ifconfig: interface " << a[0] << " does not exist\n";
            return 1;
        }
        printInterface(ctx.state, *i, ctx.out);
        return 0;
    }
    ctx.err << "ifconfig: this call is not simulated\n";
    return 64;
}

}  // namespace velor::sim
