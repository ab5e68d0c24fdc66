/*
 * Starts a channel through the system service and then copies the service's answer into the shared
 * UserApp state. connectChannel refuses while awaitingCenterProfile holds, and a failed start
 * returns before any of that state is written.
 */
#include "helper/user/connect.h"

#include "common/text.h"
#include "helper/account/center.h"
#include "helper/app.h"
#include "helper/daemon_client.h"
#include "helper/tunnel/netenv.h"

namespace velor {

bool awaitingCenterProfile(UserApp& app) {
    if (!app.account || !centerEnabled(app)) return false;
    ChannelList list = app.channels();
    // Only the first ID is tested: a list led by a "center-" channel counts as arrived.
    return !list || list->empty() || !startsWith(list->front().ID, "center-");
}

Status connectChannel(UserApp& app, int index) {
    if (awaitingCenterProfile(app)) return fail("дождитесь обновления профиля из центра");
    ChannelList list = app.channels();
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return fail("канал не найден");
    // The list may be replaced while the service starts the engine; remember the
    // channel that was asked for, not whatever sits at the index afterwards.
    std::string id = (*list)[index].ID;
    Command c;
    c.Op = "start";
    c.Index = index;
    c.Secret = app.engineSecret;
    auto reply = daemonCommand(app, c);
    if (!reply) return fail(reply.error());
    // Read before app.mu is taken, so that the lock is not held during the probe.
    std::string mark = egressMark();
    app.peakBps.store(0);
    {
        std::lock_guard lk(app.mu);
        app.running = reply->Running;
        app.enginePid = reportedEnginePid(*reply);
        // The service's answer is stored, so active may differ from the index asked for.
        app.active = static_cast<int>(reply->Active);
        app.fails = 0;
        app.verified = false;
        app.misses.clear();
        app.netMark = mark;
        app.netLost = false;
    }
    app.rememberChannelID(id);
    return {};
}

}  // namespace velor
