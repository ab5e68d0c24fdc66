/*
 * Judges commands by user id and takes the provider profile down. Suspending and invalidating
 * share clearConsoleProfile: the first keeps the stored route, the second forgets it and then
 * releases the guard. app.mu is held only around the fields and let go before stopEngine, which
 * locks it itself.
 */
#include "helper/service/daemon_owner.h"

#include "common/errors.h"
#include "helper/account/center_relay.h"
#include "helper/app.h"
#include "helper/service/engine_owner.h"
#include "helper/tunnel/guard.h"
#include "platform/platform.h"

namespace velor {

Status authorizeDaemonCommand(ServiceApp& app, uint32_t peer, uint32_t console, const std::string& op) {
    if (peer == 0) return {};
    // Console 0 refuses every peer but root; with 501 at the console, peer 501 goes on to the
    // owner check.
    if (console == 0 || console != peer) return fail("управление доступно только текущему пользователю Mac");
    {
        std::lock_guard lk(app.mu);
        if (app.ownerSet && app.ownerUID != peer) return fail("помощник принадлежит другому пользователю Mac");
    }
    if (op == "reset_owner") return fail("сброс владельца доступен только администратору");
    return {};
}

bool consoleOwnerChanged(ServiceApp& app, uint32_t console) {
    std::lock_guard lk(app.mu);
    if (!app.ownerSet || console == app.ownerUID) return false;
    // startEngine sets cmd before running, so an engine still starting counts too.
    return app.running || app.cmd != nullptr || app.centerProfileReady;
}

void clearConsoleProfile(ServiceApp& app, bool forgetRoute) {
    uint32_t owner;
    {
        std::lock_guard lk(app.mu);
        owner = app.ownerUID;
    }
    if (forgetRoute && owner != 0) (void)clearCenterRoute(app, owner);
    stopEngine(app);
    {
        std::lock_guard lk(app.mu);
        app.centerProfileReady = false;
        app.active = 0;
    }
    app.setChannels({});
}

void suspendConsoleProfile(ServiceApp& app, uint32_t console) {
    // A finished clear leaves all three conditions false, so later ticks return here without
    // another event.
    if (!consoleOwnerChanged(app, console)) return;
    event(app.log.get(), "info", "профиль_приостановлен",
          {{"причина", "смена пользователя macOS"}, {"маршрут_сохранён", true}});
    clearConsoleProfile(app, false);
}

Status invalidateConsoleProfile(ServiceApp& app) {
    clearConsoleProfile(app, true);
    if (!app.guard) return {};
    return app.guard->release(true);
}

}  // namespace velor
