// ipconfig: what DHCP handed out on an interface (getpacket) and its address
// (getifaddr). An interface without a lease answers nothing, with status 1.
#include <ostream>

#include "sim/netinfo.h"

namespace velor::sim {

namespace {

// The separator is added only once out holds text, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
}

void printPacket(const Interface& i, const DHCPLease& lease, std::ostream& out) {
    const IPv4Address* a = i.IPv4.empty() ? nullptr : &i.IPv4.front();
    out << "op = BOOTREPLY\nhtype = 1\nflags = 0\nhlen = 6\nhops = 0\nxid = 0x5e1a2b3c\nsecs = 0\n"
        << "ciaddr = 0.0.0.0\n"
        << "yiaddr = " << (a ? a->Address : "0.0.0.0") << "\n"
        << "siaddr = 0.0.0.0\ngiaddr = 0.0.0.0\n"
        << "chaddr = " << i.Ether << "\n"
        << "sname = \nfile = \noptions:\n";
    // Options are gathered before any is printed, because their count comes first. The closing
    // "end" entry counts too: a lease with no server, router or DNS on an interface without an
    // address gives 3.
    std::vector<std::string> options = {"dhcp_message_type (uint8): ACK 0x5"};
    if (!lease.ServerIdentifier.empty()) options.push_back("server_identifier (ip): " + lease.ServerIdentifier);
    // 0x15180 is 86400 seconds, one day, whatever the lease holds.
    options.push_back("lease_time (uint32): 0x15180");
    if (a && !a->Netmask.empty()) options.push_back("subnet_mask (ip): " + a->Netmask);
    if (!lease.Router.empty()) options.push_back("router (ip_mult): {" + lease.Router + "}");
    if (!lease.DomainNameServers.empty())
        options.push_back("domain_name_server (ip_mult): {" + joined(lease.DomainNameServers) + "}");
    options.push_back("end (none): ");
    out << "Options count is " << options.size() << "\n";
    for (const auto& o : options) out << o << "\n";
}

}  // namespace

int ipconfigMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (a.size() != 2 || (a[0] != "getpacket" && a[0] != "getifaddr")) {
        ctx.err << "ipconfig: this call is not simulated\n";
        return 64;
    }
    // The result may be null for an unknown name, so both branches test it before use.
    const Interface* i = ctx.state.interface(a[1]);
    if (a[0] == "getifaddr") {
        if (!i || i->IPv4.empty()) return 1;
        ctx.out << i->IPv4.front().Address << "\n";
        return 0;
    }
    if (!i || !i->Lease) return 1;
    printPacket(*i, *i->Lease, ctx.out);
    return 0;
}

}  // namespace velor::sim
