// IP addresses and prefixes as the configuration and the router see them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velor::netcore {

struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

    static std::optional<IpAddr> parse(std::string_view text);
    std::string str() const;
    bool operator==(const IpAddr&) const = default;
};

struct Cidr {
    IpAddr base;
    int prefix = 0;

    // "a.b.c.d/n", "x::/n", or a bare address (a host prefix).
    static std::optional<Cidr> parse(std::string_view text);
    bool contains(const IpAddr& a) const;
};

// Private, loopback, link-local, shared and unique-local ranges.
bool isPrivate(const IpAddr& a);

// "host:port" with an IPv6 host in brackets; false when malformed.
bool splitHostPort(std::string_view text, std::string& host, int& port);

}  // namespace velor::netcore
