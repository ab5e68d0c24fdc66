// Stands in for the provider account until it is built: no account exists, so
// personal access is off, server selection is not allowed, no account routes are
// served, and re-applying a profile fails with a clear error.
#include "helper/account/center.h"

namespace velor {

void initCenter(App&) {}
void initDiagnostics(App&) {}
void requestRefresh(App&) {}
bool centerEnabled(App&) { return false; }
bool centerAllowsServerSelection(App&) { return false; }
bool centerCanRestoreProfile(App&) { return false; }
Status applyProfile(App&) { return fail("вход в учётную запись пока недоступен"); }
void diagnostic(App&, const char*, const Status&, int, int) {}
void registerAccountRoutes(App&, http::Router&) {}

}  // namespace velor
