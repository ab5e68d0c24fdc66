// The messages of the command socket: one JSON `command` from the client, one
// JSON `reply` from the system service, each a single object followed by a line feed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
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
    // "engine_pid", omitted when 0: the running engine's process, which the
    // user helper checks the engine's ports against before its secret goes there.
    int64_t EnginePID = 0;
};

// The engine's process as the reply reports it: its EnginePID while the engine
// runs, else 0.
inline pid_t reportedEnginePid(const Reply& r) { return r.Running ? static_cast<pid_t>(r.EnginePID) : 0; }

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

// Finds where the first JSON object of a stream ends while its bytes arrive:
// each byte is looked at once, whatever the pieces it comes in, and nesting past
// kMaxJSONDepth is refused at the byte that goes too deep, before the rest of
// the document is even read.
class JSONObjectScanner {
public:
    enum class Step { more, done, bad };
    // Looks at the bytes that arrived since the last call. done: the object
    // ended within them, end() bytes into the stream; bad: the stream cannot
    // hold one (anything but white space before "{", or nested too deep).
    // Once done or bad, further bytes change nothing.
    Step feed(std::string_view bytes);
    size_t end() const { return end_; }
    // Whether a bad stream was refused for its nesting.
    bool tooDeep() const { return depth_.tooDeep(); }

private:
    JSONDepthScanner depth_;
    Step step_ = Step::more;
    bool started_ = false;
    size_t seen_ = 0;
    size_t end_ = 0;
};

}  // namespace velor
