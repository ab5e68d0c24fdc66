// What the user helper's start-up and control routes use of the update service.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "helper/net/http_server.h"

namespace velor {

struct App;
struct UserApp;

void initUpdates(UserApp& app);
void registerUpdateRoutes(UserApp& app, http::Router& r);
// Drops the recorded update intent.
void clearUpdateIntent(UserApp& app);
// Begins a user connection action; the returned function ends it.
std::function<void()> beginUpdateManualAction(UserApp& app);
// The stop request belongs to an authorised update.
bool updateStopAllowed(UserApp& app, const http::Request& r);
// Installs or updates the system service.
Status installHelperForChannel(UserApp& app, const std::string& channelID);
// The index of the legacy lab channel in the list as it is now, for the
// start-up connection of a lab migration (lab builds only).
Result<int> migrationRestoreIndex(App& app, const std::string& channelID);

}  // namespace velor
