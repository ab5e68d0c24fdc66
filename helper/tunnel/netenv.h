// Readings of the Mac's network, taken from the system's tools on every call.
//
// Every reader is tolerant: a tool that fails or prints something unexpected
// gives an empty result, never an error; callers treat empty as unknown.
// Nothing is cached, so a reading always describes the network as it is now.
//
// The readers are built from parsers over the tools' text, declared here too
// so that each can be checked against recorded output on its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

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

// Runs one of the system's tools; platform::runTool unless a test gives
// another. (The foreign-VPN scan declares the same runner.)
using toolRunner = std::function<Result<platform::ToolOutput>(const platform::ToolRun&)>;

// The start of the engine tun's IPv4 address (the tun is 172.19.5.1/30).
inline constexpr std::string_view tunnelPrefix = "172.19.5.";

// "device address gateway" of the default route; empty without a default route.
std::string egressMark(const toolRunner& run = platform::runTool);

// The device of the first enabled, online service in the system's order; empty when none.
std::string physicalInterface(const toolRunner& run = platform::runTool);

// The IPv4 DNS servers the first online service offers (manual, else DHCP); empty when none.
std::vector<std::string> networkResolvers(const toolRunner& run = platform::runTool);

// The primary servers and the corporate resolvers of the system's DNS configuration.
std::pair<std::vector<std::string>, std::vector<resolver>> systemResolvers(const toolRunner& run = platform::runTool);

// True when the route to the outside runs through the engine's own tun.
bool weOwnDefaultRoute(const toolRunner& run = platform::runTool);

// The lines of the routing, DNS and interface state worth keeping in a journal or incident.
std::string networkSnapshot(const toolRunner& run = platform::runTool);

// The ids of the processes owning utun kernel-control sockets, from netstat -anv output.
std::vector<int> tunnelOwnerPIDs(const std::string& netstatOutput);

// Readers of one device or route, each running its tool.

// The device's first IPv4 address (ifconfig <device>); empty when none or on failure.
std::string deviceAddress(const std::string& device, const toolRunner& run = platform::runTool);
// Up, not point-to-point, and with an IPv4 address.
bool deviceOnline(const std::string& device, const toolRunner& run = platform::runTool);
// The device the route to a destination leaves by (route -n get); empty when unknown.
std::string routeDevice(const std::string& destination, const toolRunner& run = platform::runTool);
// The device carries the engine tun's address.
bool deviceIsOurs(const std::string& device, const toolRunner& run = platform::runTool);

// Parsers of the tools' text.

// networksetup -listnetworkserviceorder: the enabled services with a device, in order.
std::vector<service> parseServiceOrder(std::string_view text);
// The blank-separated fields that are IPv4 addresses, in order, as written.
std::vector<std::string> ipv4Fields(std::string_view text);
// A dotted-quad IPv4 address: four decimal parts 0-255 without leading zeros.
bool isIPv4(std::string_view text);
// ifconfig <device>: the second field of the first line whose first field is "inet".
std::string inetAddress(std::string_view ifconfigOutput);
// ifconfig <device>: the first line says "<UP" and not "POINTOPOINT".
bool upAndNotPointToPoint(std::string_view ifconfigOutput);
// ipconfig getpacket: the IPv4 servers of the first "domain_name_server" line.
std::vector<std::string> dhcpNameServers(std::string_view packet);
// route -n get: the trimmed value of the first "key: value" line with that key.
std::string routeValue(std::string_view routeOutput, std::string_view key);
// scutil --dns: the primary servers (["1.1.1.1"] without a domainless resolver)
// and the corporate resolvers.
std::pair<std::vector<std::string>, std::vector<resolver>> parseSystemResolvers(std::string_view text);
// The lines of one tool's output kept by networkSnapshot, each "  <trimmed line>\n".
std::string snapshotLines(std::string_view output);
// The process id of one netstat -anv line: the first field that holds ":" and
// ends in a whole number after its last ":"; -1 when none.
long controlSocketOwner(std::string_view line);

}  // namespace velor
