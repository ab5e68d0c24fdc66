// The messages of the command socket: one JSON `command` from the client, one
// JSON `reply` from the system service, each a single object followed by a line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

// The protocol version both ends speak.
inline constexpr const char* kProtocolVersion = "10";

// A provider API call relayed through the service.
struct CenterAPICall {
    std::string Method;
    std::string Path;                            // path and query, beginning "/v1/"
    std::optional<nlohmann::ordered_json> Body;  // raw JSON; absent when empty
    std::map<std::string, std::string> Headers;  // omitted when empty
};

// The provider's answer to a relayed call.
struct CenterAPIReply {
    nlohmann::ordered_json Data;  // raw JSON
    int64_t Status = 0;
};

struct Command {
    std::string Op;
    bool FreshLogin = false;                          // "fresh_login", omitted when false
    std::optional<CenterAPICall> API;                 // "api", omitted when absent
    int64_t Index = 0;                                // "index", always sent
    std::optional<nlohmann::ordered_json> Config;     // "config": present (even null) counts as non-empty
    std::string Reason;                               // "reason", omitted when empty
    std::optional<nlohmann::ordered_json> Bootstrap;  // "bootstrap": the signed server list, raw
    std::string Token;                                // "token", omitted when empty
    bool Enabled = false;                             // "enabled", omitted when false
    std::string Secret;                               // "secret", omitted when empty
};

struct Reply {
    bool OK = false;
    std::optional<CenterAPIReply> API;
    bool PersistentCenterRoute = false;
    bool CenterRouting = false;
    std::string Error;
    bool Running = false;
    int64_t Active = 0;
    std::string Version;
    std::vector<Channel> Channels;  // credential-free copies
    bool Protected = false;
    bool ProtectionArmed = false;
    std::string Token;
    bool TokenStored = false;
};

nlohmann::ordered_json commandJSON(const Command& c);
nlohmann::ordered_json replyJSON(const Reply& r);
// The wire forms: compact JSON and a line feed.
std::string encodeCommand(const Command& c);
std::string encodeReply(const Reply& r);

// Decoding ignores keys it does not know and treats null as absent, except for
// "config", whose mere presence is what the service checks. A member of the wrong
// type is an error.
Result<Command> decodeCommand(std::string_view text);
Result<Reply> decodeReply(std::string_view text);

// Finds the end of the first JSON object in buf, which may still be arriving:
// the offset just past its closing brace, 0 while it is incomplete, or npos when
// the bytes cannot begin an object (anything but white space before "{").
size_t jsonObjectEnd(std::string_view buf);

}  // namespace velor
