/*
 * Builds and reads the test relay's request frame, and reads the switch that turns the relay on.
 * Encoder and decoder repeat the same layout by hand, so a change to one must be made in the
 * other.
 */
#include "netcore/relay.h"

#include <cstdlib>
#include <cstring>

namespace velor::netcore {

std::optional<std::string> encodeRelayRequest(const RelayRequest& r) {
    // These limits keep the narrowing casts below from losing bits. An empty credential is
    // allowed, an empty host is not.
    if (r.credential.size() > 0xFFFF || r.host.empty() || r.host.size() > 0xFF || r.port < 0 || r.port > 0xFFFF) return std::nullopt;
    std::string out(kRelayMagic);
    out += static_cast<char>(r.credential.size() >> 8);
    out += static_cast<char>(r.credential.size() & 0xFF);
    out += r.credential;
    out += static_cast<char>(r.host.size());
    out += r.host;
    out += static_cast<char>(r.port >> 8);
    out += static_cast<char>(r.port & 0xFF);
    return out;
}

std::optional<RelayRequest> decodeRelayRequest(std::string_view d, size_t& used) {
    used = 0;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
    size_t have = d.size();
    size_t magic = std::min(have, kRelayMagic.size());
    // Compares only the bytes that have arrived: "NC" waits for more, while "GE" is refused at
    // once.
    if (d.substr(0, magic) != kRelayMagic.substr(0, magic)) {
        used = 1;
        return std::nullopt;
    }
    if (have < 6) return std::nullopt;
    size_t credLen = (byte(4) << 8) | byte(5);
    if (have < 6 + credLen + 1) return std::nullopt;
    size_t hostLen = byte(6 + credLen);
    // A 3-byte credential and a 4-byte host give 6 + 3 + 1 + 4 + 2 = 16.
    size_t total = 6 + credLen + 1 + hostLen + 2;
    if (have < total) return std::nullopt;
    if (hostLen == 0) {
        // A nonzero used marks the frame as refused, not incomplete.
        used = total;
        return std::nullopt;
    }
    RelayRequest r;
    r.credential = std::string(d.substr(6, credLen));
    r.host = std::string(d.substr(7 + credLen, hostLen));
    r.port = (byte(total - 2) << 8) | byte(total - 1);
    used = total;
    return r;
}

bool testRelayEnabled() {
    const char* v = std::getenv(kTestRelayVariable);
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace velor::netcore
