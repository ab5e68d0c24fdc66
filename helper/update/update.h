// What the user helper's start-up and control routes use of the update service.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "helper/http_server.h"

namespace velor {

struct App;

void initUpdates(App& app);
void registerUpdateRoutes(App& app, http::Router& r);
// Drops the recorded update intent.
void clearUpdateIntent(App& app);
// Begins a user connection action; the returned function ends it.
std::function<void()> beginUpdateManualAction(App& app);
// The stop request belongs to an authorised update.
bool updateStopAllowed(App& app, const http::Request& r);
// Reconnects as recorded before an application update; true when it took over.
bool restoreUpdateIntent(App& app);
// Installs or updates the system service.
Status installHelperForChannel(App& app, const std::string& channelID);
// Connects the legacy lab channel (lab builds only).
Status restoreMigrationChannel(App& app, const std::string& channelID);

}  // namespace velor
