// Who may command the system service (the peer's user id against the console
// user and the bound owner, helper/owner.h), and the watch that suspends the
// provider profile when the owner leaves the console.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace velor {

struct ServiceApp;

// Refusal text, or success, for op from peer while console owns the console.
Status authorizeDaemonCommand(ServiceApp& app, uint32_t peer, uint32_t console, const std::string& op);

// Console-owner watch: true when a bound owner has left the console while an
// engine runs or a provider profile is installed.
bool consoleOwnerChanged(ServiceApp& app, uint32_t console);
// Stops the engine and drops the installed profile; the owner binding stays.
void clearConsoleProfile(ServiceApp& app, bool forgetRoute);
// One tick of the watch; the caller holds commandMu.
void suspendConsoleProfile(ServiceApp& app, uint32_t console);
// Drops the profile, forgets the owner's stored route and switches protection off.
Status invalidateConsoleProfile(ServiceApp& app);

}  // namespace velor
