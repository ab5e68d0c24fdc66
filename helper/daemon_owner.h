// Who may command the system service: the peer's user id, the console user and
// the Mac user the service has bound itself to (owner.json in its state directory).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

struct App;

// The user who owns /dev/console; 0 when nobody is logged in or it cannot be examined.
uint32_t currentConsoleUID();

// Refusal text, or success, for op from peer while console owns the console.
Status authorizeDaemonCommand(App& app, uint32_t peer, uint32_t console, const std::string& op);

// owner.json in the state directory.
std::string daemonOwnerPath(const App& app);
// The owner's user id in the text of owner.json: {"uid":N}, N from 1 to 2^32-1;
// "повреждён владелец помощника" for anything else.
Result<uint32_t> decodeDaemonOwner(std::string_view text);
// Reads owner.json at start-up; a missing file leaves the service unbound.
Status loadDaemonOwner(App& app);
// Binds the service to uid (rewriting the file when it is already that user's).
Status bindDaemonOwner(App& app, uint32_t uid);

// Console-owner watch: true when a bound owner has left the console while an
// engine runs or a provider profile is installed.
bool consoleOwnerChanged(App& app, uint32_t console);
// Stops the engine and drops the installed profile; the owner binding stays.
void clearConsoleProfile(App& app, bool forgetRoute);
// One tick of the watch; the caller holds commandMu.
void suspendConsoleProfile(App& app, uint32_t console);
// Drops the profile, forgets the owner's stored route and switches protection off.
Status invalidateConsoleProfile(App& app);

}  // namespace velor
