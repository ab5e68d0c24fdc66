/*
 * Parses addresses, prefixes and host:port pairs, and tests addresses against prefixes. Addresses
 * are kept as network-order bytes, so a prefix test is a byte comparison, and the private-range
 * check is a list of such tests. Malformed text gives an empty optional or false.
 */
#include "netcore/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace velor::netcore {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string s(text);
    IpAddr a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    // A bracketed IPv6 literal is what SOCKS and HTTP clients may send.
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    // Only IPv6 is tried once brackets are stripped, so a bracketed IPv4 address is refused.
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

std::string IpAddr::str() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
    auto slash = text.find('/');
    auto addr = IpAddr::parse(text.substr(0, slash));
    if (!addr) return std::nullopt;
    int max = addr->v6 ? 128 : 32;
    int prefix = max;
    // Without a slash the prefix stays at full length, 32 or 128, so a bare address matches only
    // itself.
    if (slash != std::string_view::npos) {
        auto p = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > max) return std::nullopt;
    }
    return Cidr{*addr, prefix};
}

bool Cidr::contains(const IpAddr& a) const {
    if (a.v6 != base.v6) return false;
    int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) return false;
    // This also keeps a /128 prefix, where full is 16, from indexing past the end of bytes.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

bool isPrivate(const IpAddr& a) {
    // Built once, on first use. The parse results are dereferenced unchecked, so each literal must
    // be a valid prefix.
    static const std::vector<Cidr> ranges = [] {
        std::vector<Cidr> r;
        for (const char* c : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                              "100.64.0.0/10", "0.0.0.0/8", "fc00::/7", "fe80::/10", "::1/128"})
            r.push_back(*Cidr::parse(c));
        return r;
    }();
    for (const auto& c : ranges)
        if (c.contains(a)) return true;
    return false;
}

bool splitHostPort(std::string_view text, std::string& host, int& port) {
    std::string_view h, p;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:443" close is 4, which gives host "::1" and port text "443".
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // An IPv6 host without brackets is refused, since its last colon cannot be told from the
        // port separator.
        if (h.find(':') != std::string_view::npos) return false;
    }
    int v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (h.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) return false;
    // The outputs are written only after the checks pass, so a failed call leaves them unchanged.
    host = std::string(h);
    port = v;
    return true;
}

}  // namespace velor::netcore
