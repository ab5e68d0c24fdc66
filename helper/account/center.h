// What the control socket and start-up use of the provider account.
#pragma once

#include "common/result.h"
#include "helper/net/http_server.h"

namespace velor {

struct UserApp;

void initCenter(UserApp& app);
void initDiagnostics(UserApp& app);
// Wakes the account refresh without waiting.
void requestRefresh(UserApp& app);
// The tunnel has stopped: a profile that waited for that is applied.
void centerTunnelStopped(UserApp& app);
// Personal access is enabled (read under the account's lock); false without an account.
bool centerEnabled(UserApp& app);
// The personal profile allows choosing a server.
bool centerAllowsServerSelection(UserApp& app);
// The account holds a token and a bootstrap of serial 1 or more.
bool centerCanRestoreProfile(UserApp& app);
// Applies the personal profile again.
Status applyProfile(UserApp& app);
// Records a diagnostic event; from and to are channel indexes, -1 for none.
void diagnostic(UserApp& app, const char* kind, const Status& result, int from, int to);
void registerAccountRoutes(UserApp& app, http::Router& r);

}  // namespace velor
