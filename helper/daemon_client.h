// The raw client of the command socket.
#pragma once

#include <chrono>
#include <string>

#include "common/result.h"
#include "helper/command.h"

namespace velor {

struct UserApp;

// Where the system service listens.
std::string daemonSocketPath();

// One exchange with the service listening at socketPath: connect (at most the
// smaller of timeout and 2 seconds), send, read the reply, all within timeout.
// Every command but "status" goes only to a socket whose peer is root, since
// commands carry the account token and the engine secret. A reply with "ok"
// false comes back as an error with the reply's text.
Result<Reply> daemonExchange(const std::string& socketPath, const Command& cmd, std::chrono::milliseconds timeout);

Result<Reply> daemonCallTimeout(const Command& cmd, std::chrono::milliseconds timeout);
// daemonCallTimeout with 90 seconds.
Result<Reply> daemonCall(const Command& cmd);
// The user helper's call: a service that does not speak this protocol is sent
// nothing but "status".
Result<Reply> daemonCommand(UserApp& app, const Command& cmd);

}  // namespace velor
