// Readings of the Mac's network, taken from the system's tools on every call.
//
// Every reader is tolerant: a tool that fails or prints something unexpected
// gives an empty result, never an error; callers treat empty as unknown.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velor {

// An enabled network service in the system's service order, and its device
// (for example Wi-Fi on en0).
struct service {
    std::string name;
    std::string device;
    bool operator==(const service&) const = default;
};

// A corporate split-DNS resolver: the domains it answers for and its servers.
struct resolver {
    std::vector<std::string> Domains;
    std::vector<std::string> Nameservers;
    bool operator==(const resolver&) const = default;
};

// "device address gateway" of the default route; empty without a default route.
std::string egressMark();

// The device of the first enabled, online service in the system's order; empty when none.
std::string physicalInterface();

// The IPv4 DNS servers the first online service offers (manual, else DHCP); empty when none.
std::vector<std::string> networkResolvers();

// The primary servers and the corporate resolvers of the system's DNS configuration.
std::pair<std::vector<std::string>, std::vector<resolver>> systemResolvers();

// True when the route to the outside runs through the engine's own tun.
bool weOwnDefaultRoute();

// The lines of the routing, DNS and interface state worth keeping in a journal or incident.
std::string networkSnapshot();

// The ids of the processes owning utun kernel-control sockets, from netstat -anv output.
std::vector<int> tunnelOwnerPIDs(const std::string& netstatOutput);

}  // namespace velor
