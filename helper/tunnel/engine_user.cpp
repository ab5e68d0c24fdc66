// The user helper's side of a channel switch.
#include "helper/app.h"
#include "helper/command.h"
#include "helper/daemon_client.h"
#include "helper/tunnel/engine.h"

namespace velor {

Status switchChannel(App& app, int index) {
    Command cmd;
    cmd.Op = "select";
    cmd.Index = index;
    if (auto r = daemonCommand(app, cmd); !r) return fail(r.error());
    app.peakBps.store(0);
    {
        std::lock_guard lk(app.mu);
        app.active = index;
        app.fails = 0;
        app.verified = false;
        app.misses.clear();
    }
    app.rememberChannel(index);
    return {};
}

}  // namespace velor
