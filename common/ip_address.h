// Classes of IP literals, for checking the addresses of provider servers.
#pragma once

#include <string>

namespace velor {

// True for an IPv4 or IPv6 literal (no names, no zones) that is global unicast:
// not unspecified, loopback, link-local, private (10/8, 172.16/12, 192.168/16,
// fc00::/7), multicast, broadcast, 0/8 or 240/4. An IPv4-mapped IPv6 address is
// judged as its IPv4 address. Documentation ranges count as global.
bool publicUnicastAddress(const std::string& text);

}  // namespace velor
