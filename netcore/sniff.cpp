/*
 * Classifies a connection from its first bytes, trying TLS, then HTTP, then DNS, and stopping at
 * the first match. The TLS and HTTP parsers return whether the protocol matched and hand the name
 * back separately, so a truncated hello still counts as TLS, with an empty name.
 */
#include "netcore/sniff.h"

#include <cstdint>

#include "common/text.h"

namespace velor::netcore {

namespace {

// Big-endian: bytes 01 2c give 300. Nothing is bounds-checked here, so callers must first make
// sure that i + n stays within d.
size_t be(const std::string& d, size_t i, int n) {
    size_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | static_cast<uint8_t>(d[i + static_cast<size_t>(k)]);
    return v;
}

// The server name of a TLS ClientHello, empty when there is none or it is cut short.
bool tlsServerName(const std::string& d, std::string& name) {
    if (d.size() < 9 || static_cast<uint8_t>(d[0]) != 0x16 || d[1] != 0x03 || static_cast<uint8_t>(d[5]) != 0x01) return false;
    size_t p = 9;               // record header 5, handshake header 4
    p += 2 + 32;                // version, random
    if (p >= d.size()) return true;
    p += 1 + static_cast<uint8_t>(d[p]);  // session id
    if (p + 2 > d.size()) return true;
    p += 2 + be(d, p, 2);  // cipher suites
    if (p + 1 > d.size()) return true;
    p += 1 + static_cast<uint8_t>(d[p]);  // compression methods
    if (p + 2 > d.size()) return true;
    // Clamped to the bytes at hand, so the extensions of a truncated hello are still walked as far
    // as they go.
    size_t end = std::min(d.size(), p + 2 + be(d, p, 2));
    p += 2;
    while (p + 4 <= end) {
        size_t type = be(d, p, 2), len = be(d, p + 2, 2);
        p += 4;
        if (type == 0 && p + 5 <= end) {
            size_t nameLen = be(d, p + 3, 2);
            // The name follows a 2-byte list length, a type byte and its own 2-byte length, hence
            // p + 5. A partial name is dropped.
            if (static_cast<uint8_t>(d[p + 2]) == 0 && p + 5 + nameLen <= end) name = d.substr(p + 5, nameLen);
            return true;
        }
        p += len;
    }
    return true;
}

bool httpHost(const std::string& d, std::string& host) {
    static const char* methods[] = {"GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT "};
    bool isHttp = false;
    for (const char* m : methods) isHttp = isHttp || startsWith(d, m);
    if (!isHttp) return false;
    std::string low = lower(d);
    auto at = low.find("\r\nhost:");
    if (at == std::string::npos) return true;
    auto start = at + 7;
    auto stop = low.find("\r\n", start);
    // Without its line end the value may be incomplete, so host stays empty.
    if (stop == std::string::npos) return true;
    std::string h = trimSpace(d.substr(start, stop - start));
    // "[::1]:8080" becomes "::1": the bracket is at 4, so 3 characters are taken from 1.
    if (!h.empty() && h.front() == '[') {
        h = h.substr(1, h.find(']') == std::string::npos ? std::string::npos : h.find(']') - 1);
    } else if (auto colon = h.rfind(':'); colon != std::string::npos) {
        h = h.substr(0, colon);
    }
    host = h;
    return true;
}

bool dnsQuery(const std::string& d) {
    // Over TCP a 2-byte length precedes the 12-byte DNS header, which puts the flags at 4 and the
    // question count at 6.
    if (d.size() < 2 + 12) return false;
    size_t len = be(d, 0, 2);
    uint16_t flags = static_cast<uint16_t>(be(d, 4, 2));
    return len >= 12 && (flags & 0x8000) == 0 && be(d, 6, 2) == 1;
}

}  // namespace

void sniff(const std::string& first, ConnMeta& m) {
    m.sniffed = true;
    std::string name;
    if (tlsServerName(first, name)) {
        m.protocol = "tls";
    } else if (httpHost(first, name)) {
        m.protocol = "http";
    } else if (m.port == 53 && dnsQuery(first)) {
        m.protocol = "dns";
    }
    if (!name.empty() && m.ip()) m.sniffedDomain = lower(name);
}

}  // namespace velor::netcore
