// Update intents as the connection routes use them, and stand-ins for the update
// service until it is built: no service exists, so no stop counts as an update
// stop, no recorded intent is restored (it is dropped), no update routes are
// served.
#include <unistd.h>

#include "helper/app.h"
#include "helper/buildinfo/settings.h"
#include "helper/update/update.h"

namespace velor {

namespace {
std::string intentPath(const App& app) { return app.stateDir + "/update-intent.json"; }
}  // namespace

void initUpdates(App&) {}
void registerUpdateRoutes(App&, http::Router&) {}

void clearUpdateIntent(App& app) {
    std::lock_guard lk(app.updateIntentMu);
    ++app.updateIntentGeneration;
    ::unlink(intentPath(app).c_str());
}

std::function<void()> beginUpdateManualAction(App& app) {
    {
        std::lock_guard lk(app.updateIntentMu);
        ++app.updateIntentGeneration;
        ++app.updateManualActive;
        ::unlink(intentPath(app).c_str());
    }
    App* a = &app;
    auto ended = std::make_shared<bool>(false);
    return [a, ended] {
        if (*ended) return;
        *ended = true;
        std::lock_guard lk(a->updateIntentMu);
        ++a->updateIntentGeneration;
        --a->updateManualActive;
        ::unlink(intentPath(*a).c_str());
    };
}

bool updateStopAllowed(App&, const http::Request&) {
    // An update stop needs the update service's current capability; without the
    // service no stop is an authorised update stop.
    return false;
}

bool restoreUpdateIntent(App& app) {
    if (::access(intentPath(app).c_str(), F_OK) != 0) return false;
    clearUpdateIntent(app);
    return false;
}

Status restoreMigrationChannel(App&, const std::string&) {
    if (!build::labEnabled())
        return fail("восстановление прежнего канала допускается только в лабораторной миграции владельца");
    return fail("восстановление прежнего канала пока недоступно");
}

}  // namespace velor
