// The test relay's framing: how a channel connection is carried over plain TCP to
// a test node when the engine runs with NETCORE_TEST_RELAY=1. It disguises nothing
// and encrypts nothing; it exists so that tests can cross a channel for real.
//
//   client -> node: "NCR1" | u16 credential length | credential | u8 host length | host | u16 port
//   node -> client: u8 status (relayOk, relayBadCredential, relayConnectFailed, relayMalformed)
// then the bytes of the connection in both directions. Integers are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velor::netcore {

inline constexpr std::string_view kRelayMagic = "NCR1";
inline constexpr uint8_t relayOk = 0, relayBadCredential = 1, relayConnectFailed = 2, relayMalformed = 3;
inline constexpr const char* kTestRelayVariable = "NETCORE_TEST_RELAY";

struct RelayRequest {
    std::string credential;
    std::string host;
    int port = 0;
};

// Empty when a field does not fit its length byte(s).
std::optional<std::string> encodeRelayRequest(const RelayRequest& r);

// Decodes from the start of `data`. Returns the request and sets `used` to its
// length; nullopt with used 0 when more bytes are needed, nullopt with used > 0
// when the bytes can never form a request.
std::optional<RelayRequest> decodeRelayRequest(std::string_view data, size_t& used);

// True when the engine's own environment switches the test relay on.
bool testRelayEnabled();

}  // namespace velor::netcore
