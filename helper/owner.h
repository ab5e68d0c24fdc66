// The Mac user the system service is bound to (owner.json in its state
// directory) and the user at the console: what the service's authorisation and
// the provider profile's binding both go by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

struct App;
struct ServiceApp;

// The user who owns /dev/console; 0 when nobody is logged in or it cannot be examined.
uint32_t currentConsoleUID();

// owner.json in the state directory.
std::string daemonOwnerPath(const App& app);
// The owner's user id in the text of owner.json: {"uid":N}, N from 1 to 2^32-1;
// "повреждён владелец помощника" for anything else.
Result<uint32_t> decodeDaemonOwner(std::string_view text);
// Reads owner.json at start-up; a missing file leaves the service unbound.
Status loadDaemonOwner(ServiceApp& app);
// Binds the service to uid (rewriting the file when it is already that user's).
Status bindDaemonOwner(ServiceApp& app, uint32_t uid);

}  // namespace velor
