#include "helper/daemon_sync.h"

#include "helper/app.h"
#include "helper/command.h"
#include "helper/daemon_client.h"

namespace velor {

Status disconnect(UserApp& app) {
    Command c;
    c.Op = "stop";
    auto reply = daemonCommand(app, c);
    {
        std::lock_guard lk(app.mu);
        app.running = false;
        app.latencyMs = 0;
        app.verified = false;
    }
    if (!reply) return fail(reply.error());
    return {};
}

void syncFromDaemon(UserApp& app) {
    Command c;
    c.Op = "status";
    auto reply = daemonCommand(app, c);
    std::lock_guard lk(app.mu);
    if (!reply) {
        app.helper = false;
        app.running = false;
        app.helperOutdated = false;
        app.lastError = reply.error().message;
        app.helperStatusError = reply.error().message;
        app.enginePid = 0;
        return;
    }
    const Reply& r = *reply;
    if (!app.helperStatusError.empty() && app.lastError == app.helperStatusError) app.lastError.clear();
    app.helperStatusError.clear();
    bool ours = r.Version == kProtocolVersion;
    app.helperOutdated = ours && !r.PersistentCenterRoute;
    app.helper = ours && r.PersistentCenterRoute;
    app.centerRouting = r.CenterRouting;
    app.protectedOn = r.Protected;
    app.protectionArmed = r.ProtectionArmed;
    if (app.helper && !r.Channels.empty()) app.setChannels(r.Channels);
    app.running = r.Running;
    app.enginePid = reportedEnginePid(r);
    // Checked against the list as it stands now, after any replacement above.
    ChannelList list = app.channels();
    size_t n = list ? list->size() : 0;
    if (app.helper && r.Active >= 0 && static_cast<size_t>(r.Active) < n) app.active = static_cast<int>(r.Active);
}

}  // namespace velor
