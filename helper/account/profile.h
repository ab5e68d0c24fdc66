// The personal profile (the reply of GET /v1/profile) and its conversion into
// provider channels, checked against a verified bootstrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/channels.h"

namespace velor {

// A profile converts into at most this many channels.
inline constexpr size_t kMaxProfileChannels = 128;

struct centerSubscription {
    bool Active = false;   // "active"
    std::string PlanName;  // "plan_name"
    int64_t EndsAt = 0;    // "ends_at": Unix seconds
    bool operator==(const centerSubscription&) const = default;
};

// One element of a node's "channels".
struct centerProfileChannel {
    std::string ID;                        // "id"
    std::string Type;                      // "type": only "hysteria2" is supported
    std::string Transport;                 // "transport"
    int64_t Port = 0;                      // "port"
    std::vector<std::string> ServerPorts;  // "server_ports"
    std::string HopInterval;               // "hop_interval": no default here
    std::string ObfsPassword;              // "obfs_password"
    std::string Password;                  // "password"
    int64_t GeckoMin = 0;                  // "gecko_min"
    int64_t GeckoMax = 0;                  // "gecko_max"
    bool operator==(const centerProfileChannel&) const = default;
};

struct centerProfileNode {
    std::string NodeID;                          // "node_id"
    std::string Name;                            // "name"
    std::string Address;                         // "address"
    std::string ServerName;                      // "server_name"
    bool Drain = false;                          // "drain": left out of the channels
    std::vector<centerProfileChannel> Channels;  // "channels"
    bool operator==(const centerProfileNode&) const = default;
};

struct centerProfile {
    bool AllowServerSelection = false;     // "allow_server_selection"
    std::string DeviceID;                  // "device_id"
    int64_t RefreshSeconds = 0;            // "refresh_seconds": carried, not used for timing
    std::string Certificate;               // "certificate": PEM of the channel CA
    centerSubscription Subscription;       // "subscription"
    std::vector<centerProfileNode> Nodes;  // "nodes"

    // The channels of the nodes not drained, in order, each checked with
    // validateCenterChannel; the certificate must be byte for byte the
    // bootstrap's channel CA. The first failure decides.
    Result<std::vector<Channel>> channels(const bootstrap& b) const;
    bool operator==(const centerProfile&) const = default;
};

// Typed decoding as for the bootstrap body: unknown keys ignored, a null as
// absent, a wrong type or a fraction in an integer fails naming the member.
Result<centerProfile> decodeCenterProfile(std::string_view text);

}  // namespace velor
