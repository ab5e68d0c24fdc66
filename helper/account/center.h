// What the control socket and start-up use of the provider account.
#pragma once

#include "common/result.h"
#include "helper/net/http_server.h"

namespace velor {

struct App;

void initCenter(App& app);
void initDiagnostics(App& app);
// Wakes the account refresh without waiting.
void requestRefresh(App& app);
// Personal access is enabled (read under the account's lock); false without an account.
bool centerEnabled(App& app);
// The personal profile allows choosing a server.
bool centerAllowsServerSelection(App& app);
// The account holds a token and a bootstrap of serial 1 or more.
bool centerCanRestoreProfile(App& app);
// Applies the personal profile again.
Status applyProfile(App& app);
// Records a diagnostic event; from and to are channel indexes, -1 for none.
void diagnostic(App& app, const char* kind, const Status& result, int from, int to);
void registerAccountRoutes(App& app, http::Router& r);

}  // namespace velor
