// The command-socket messages and the gated client as the connection code uses
// them. Stands in for the command-socket client's own header until that lands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct App;

// The protocol version both ends speak.
inline constexpr const char* kProtocolVersion = "10";

struct Command {
    std::string Op;
    int64_t Index = 0;
    std::string Secret;
    bool Enabled = false;
    std::string Reason;
    std::string Token;
};

struct Reply {
    bool OK = false;
    bool PersistentCenterRoute = false;
    bool CenterRouting = false;
    std::string Error;
    bool Running = false;
    int64_t Active = 0;
    std::string Version;
    std::vector<Channel> Channels;
    bool Protected = false;
    bool ProtectionArmed = false;
};

// The gated command of the user helper: every op but "status" is preceded by a
// "status" whose version must be "10".
Result<Reply> daemonCommand(App& app, const Command& c);

}  // namespace velor
