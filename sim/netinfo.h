// Readings of the simulated network that several tools print in their own
// formats: addresses, route lookups, the DNS configuration the system derives
// from the dynamic store. Keeping them in one place is what makes route,
// netstat, ifconfig, ipconfig, networksetup and scutil agree with each other.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "sim/state.h"
#include "sim/tools.h"

namespace velor::sim {

std::optional<uint32_t> parseIPv4(const std::string& text);
std::string formatIPv4(uint32_t address);

// A route's destination as a network: "default" is 0/0, "a.b.c.d" a host,
// "a.b.c.d/n" a network; the short forms netstat prints ("127",
// "192.168.1", "0/1") are read too. Nothing for other text.
struct Prefix {
    uint32_t network = 0;
    int bits = 0;
};
std::optional<Prefix> routePrefix(const std::string& destination);

// The route an unscoped lookup of an address takes: the longest matching
// prefix among the routes that are not bound to one interface (flag "I").
const Route* routeTo(const State& s, uint32_t address);

// The interface's index as the system numbers them (1 for the first).
int interfaceIndex(const State& s, const std::string& name);

// The bits of the interface flags by their names, and the names in bit order.
uint32_t interfaceFlagBits(const Interface& i);

// One resolver of the system's DNS configuration.
struct DNSResolver {
    std::vector<std::string> searchDomains;
    std::string domain;  // the one domain a supplemental or mDNS resolver answers for
    std::vector<std::string> servers;
    std::string interfaceName;  // scoped resolvers only
    std::vector<std::string> options;  // "mdns"
    std::string flags;
    int order = 0;  // 0: not shown
    int timeout = 0;  // 0: not shown
};
struct DNSConfiguration {
    std::vector<DNSResolver> resolvers;  // the default and supplemental ones
    std::vector<DNSResolver> scoped;     // one per service, for queries bound to its interface
};
DNSConfiguration dnsConfiguration(const State& s);

// Output of the read-only modes the helper uses.
void printDNSConfiguration(const State& s, std::ostream& out);               // scutil --dns
void printRoutingTable(const State& s, std::ostream& out, bool withInet6);  // netstat -rn [-f inet]
void printInterface(const State& s, const Interface& i, std::ostream& out);  // one block of ifconfig

// Entry functions of the tools.
int routeMain(ToolContext& ctx);
int ifconfigMain(ToolContext& ctx);
int ipconfigMain(ToolContext& ctx);
int networksetupMain(ToolContext& ctx);
int psMain(ToolContext& ctx);
// scutil --dns; for the dispatcher of scutil.
int scutilDNSMain(ToolContext& ctx);
// netstat -rn in its forms; for the dispatcher of netstat. Nothing when the
// arguments are not one of those forms.
std::optional<int> netstatRoutesMain(ToolContext& ctx);

}  // namespace velor::sim
