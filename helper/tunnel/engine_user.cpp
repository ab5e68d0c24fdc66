// The user helper's side of a channel switch: the engine keeps running and the
// service selects the other outbound.
#include "helper/app.h"
#include "helper/daemon_client.h"
#include "helper/tunnel/engine.h"

namespace velor {

engineHolder serviceEngine(UserApp& app) {
    engineHolder e;  // root's, as the service is
    std::lock_guard lk(app.mu);
    e.pid = app.enginePid;
    return e;
}

Status switchChannel(UserApp& app, int index) {
    ChannelList list = app.channels();
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return fail("канал не найден");
    std::string id = (*list)[index].ID;
    Command c;
    c.Op = "select";
    c.Index = index;
    auto reply = daemonCommand(app, c);
    if (!reply) return fail(reply.error());
    app.peakBps.store(0);
    {
        std::lock_guard lk(app.mu);
        if (reply->Running) app.enginePid = reportedEnginePid(*reply);
        app.active = index;
        app.fails = 0;
        app.verified = false;
        app.misses.clear();
    }
    app.rememberChannelID(id);
    return {};
}

}  // namespace velor
