// The operations of the system service's command socket: each command's
// authorization, its work (start, stop, select, profile, provider call,
// protection, credentials, ...) and its reply. The socket itself is
// helper/service/command_server.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "helper/command.h"
#include "helper/service/engine_owner.h"

namespace velor {

struct ServiceApp;
struct CommandServerSettings;

// Runs one command from peer and builds its reply (authorization, the
// operation, the journal lines). Authorizes first, so that a refusal never
// waits for commandMu; then takes commandMu for every op but "status" and,
// holding it, asks who owns the console and authorizes again before the op
// runs (the console user or the owner may have changed meanwhile).
Reply runCommand(ServiceApp& app, uint32_t peer, const std::function<uint32_t()>& console, const Command& cmd,
                 const CommandServerSettings& s);

// The status reply for peer.
Reply daemonStatus(ServiceApp& app, uint32_t peer, uint32_t console, const std::string& version);

// What a "start" command brings up, after its checks: its channel, its secret
// and the engine document built with that secret. The caller holds commandMu.
Result<EngineStart> daemonEngineConfig(ServiceApp& app, const Command& cmd);

}  // namespace velor
