/*
 * Binds the helper's real operations and network probes into the link structs that its loops and
 * start-up paths take. The functions that build links only create lambdas; nothing connects or
 * probes until a loop calls one. The short overloads here hand such a set to the longer function
 * of the same name, so they do not call themselves. Lambdas that need app keep a bare pointer or
 * reference to it, so app must outlive whatever holds the links.
 */
#include "helper/user/connect_links.h"

#include "helper/account/center.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/daemon_client.h"
#include "helper/export.h"
#include "helper/tunnel/autoconnect.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/netenv.h"
#include "helper/update/intent.h"
#include "helper/user/connect.h"
#include "helper/user/control.h"

namespace velor {

startupLinks liveStartupLinks(UserApp& app) {
    UserApp* a = &app;
    startupLinks l;
    l.awaitingCenterProfile = [a] { return awaitingCenterProfile(*a); };
    l.connectChannel = [a](int i) { return connectChannel(*a, i); };
    l.disconnect = [a] { return disconnect(*a); };
    l.egressMark = [] { return egressMark(); };
    return l;
}

void startAutoconnect(UserApp& app) { startAutoconnect(app, liveStartupLinks(app)); }

// run is a reference and may be bound to a temporary, so the lambdas that need it capture a copy.
healthLinks liveHealthLinks(UserApp& app, const toolRunner& run) {
    UserApp* a = &app;
    healthLinks l;
    l.syncFromDaemon = [a] { syncFromDaemon(*a); };
    l.connectChannel = [a](int i) { return connectChannel(*a, i); };
    l.switchChannel = [a](int i) { return switchChannel(*a, i); };
    l.dumpEngine = [a](const std::string& reason) -> Status {
        Command c;
        c.Op = "dump_engine";
        c.Reason = reason;
        // The content of the reply is dropped; the caller learns only success or the error.
        auto r = daemonCommand(*a, c);
        if (!r) return fail(r.error());
        return {};
    };
    l.diagnostic = [a](const char* kind, const Status& result, int from, int to) {
        diagnostic(*a, kind, result, from, to);
    };
    l.human = [](const std::string& text) { return human(text); };
    l.egressMark = [run] { return egressMark(run); };
    l.weOwnDefaultRoute = [run] { return weOwnDefaultRoute(run); };
    l.systemBroken = [] { return systemBroken(); };
    l.probeAppPath = [] { return probeAppPath(); };
    // serviceEngine is evaluated at each probe, not once when the links are built.
    l.ask = [a](int port, const std::string& secret, const target& t) { return ask(port, secret, t, serviceEngine(*a)); };
    l.primaryResolvers = [run] { return systemResolvers(run).first; };
    l.networkSnapshot = [] { return fullNetworkSnapshot(); };
    return l;
}

void watch(UserApp& app, std::stop_token stop) { healthLoop(app, liveHealthLinks(app)).run(stop); }

intentLinks liveIntentLinks(UserApp& app) {
    intentLinks l;
    l.startup = liveStartupLinks(app);
    l.sync = [&app] { syncFromDaemon(app); };
    return l;
}

bool restoreUpdateIntent(UserApp& app) { return restoreUpdateIntent(app, liveIntentLinks(app), build::updateBuild); }

}  // namespace velor
