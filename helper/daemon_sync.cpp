/*
 * Each function sends one command to the service, then copies the outcome into app under app.mu.
 * The command goes out before the lock is taken and the stop callback runs after it is released,
 * so neither holds up other users of app.mu. The link between the two is serviceRunning, the last
 * run state known from the service, which tells a new stop from an old one.
 */
#include "helper/daemon_sync.h"

#include "helper/app.h"
#include "helper/command.h"
#include "helper/daemon_client.h"

namespace velor {

namespace {

void reportStopped(UserApp& app) {
    if (app.onTunnelStopped) app.onTunnelStopped();
}

}  // namespace

Status disconnect(UserApp& app) {
    Command c;
    c.Op = "stop";
    auto reply = daemonCommand(app, c);
    {
        std::lock_guard lk(app.mu);
        app.running = false;
        app.latencyMs = 0;
        app.verified = false;
        // Cleared so that the next status answer does not report this same stop again.
        if (reply) app.serviceRunning = false;
    }
    if (!reply) return fail(reply.error());
    reportStopped(app);
    return {};
}

void syncFromDaemon(UserApp& app) {
    Command c;
    c.Op = "status";
    auto reply = daemonCommand(app, c);
    bool stopped = false;
    {
        std::lock_guard lk(app.mu);
        if (!reply) {
            // A service that does not answer has reported no stop: what it
            // last said stands for the next answer to be compared with.
            app.helper = false;
            app.running = false;
            app.helperOutdated = false;
            app.lastError = reply.error().message;
            app.helperStatusError = reply.error().message;
            app.enginePid = 0;
            return;
        }
        const Reply& r = *reply;
        // An error that came from elsewhere differs from helperStatusError and stays.
        if (!app.helperStatusError.empty() && app.lastError == app.helperStatusError) app.lastError.clear();
        app.helperStatusError.clear();
        bool ours = r.Version == kProtocolVersion;
        // With another protocol version both helperOutdated and helper end up false.
        app.helperOutdated = ours && !r.PersistentCenterRoute;
        app.helper = ours && r.PersistentCenterRoute;
        app.centerRouting = r.CenterRouting;
        app.protectedOn = r.Protected;
        app.protectionArmed = r.ProtectionArmed;
        if (app.helper && !r.Channels.empty()) app.setChannels(r.Channels);
        // Has to be worked out before the next line overwrites the previous state.
        stopped = app.serviceRunning && !r.Running;
        app.serviceRunning = r.Running;
        app.running = r.Running;
        app.enginePid = reportedEnginePid(r);
        // Checked against the list as it stands now, after any replacement above.
        ChannelList list = app.channels();
        size_t n = list ? list->size() : 0;
        if (app.helper && r.Active >= 0 && static_cast<size_t>(r.Active) < n) app.active = static_cast<int>(r.Active);
    }
    if (stopped) reportStopped(app);
}

}  // namespace velor
