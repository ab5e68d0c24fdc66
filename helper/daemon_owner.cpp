/*
 * Decides which local user may control the service and withdraws the installed profile when that
 * user leaves the console. The binding is kept both in owner.json and in the app's owner fields,
 * which are read and changed under app.mu. It is loaded at start-up, checked for each non-root
 * command and written when a user is bound. A console change stops the engine but keeps the stored
 * route, while a full invalidation also forgets the route and releases the guard.
 */
#include "helper/daemon_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "helper/account/center_relay.h"
#include "helper/app.h"
#include "platform/platform.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/guard.h"

namespace velor {

uint32_t currentConsoleUID() {
    auto uid = platform::consoleOwner();
    return uid ? static_cast<uint32_t>(*uid) : 0;
}

// Root passes every check, even with nobody at the console. Another peer must own the console and,
// once the service is bound, be its owner too: with owner 501, user 502 is refused even while at
// the console.
Status authorizeDaemonCommand(App& app, uint32_t peer, uint32_t console, const std::string& op) {
    if (peer == 0) return {};
    if (console == 0 || console != peer) return fail("управление доступно только текущему пользователю Mac");
    {
        std::lock_guard lk(app.mu);
        if (app.ownerSet && app.ownerUID != peer) return fail("помощник принадлежит другому пользователю Mac");
    }
    if (op == "reset_owner") return fail("сброс владельца доступен только администратору");
    return {};
}

std::string daemonOwnerPath(const App& app) { return app.stateDir + "/owner.json"; }

Result<uint32_t> decodeDaemonOwner(std::string_view text) {
    uint64_t uid = 0;
    auto j = readJSON(text);
    if (!j || !j->is_object()) return fail("повреждён владелец помощника");
    auto it = j->find("uid");
    if (it != j->end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return fail("повреждён владелец помощника");
        uid = it->get<uint64_t>();
    }
    // Also catches a missing or null uid, which leaves the value at 0. 4294967295 is accepted and
    // 4294967296 refused; -1 and 501.0 already failed the unsigned test above.
    if (uid == 0 || uid > 0xFFFFFFFFull) return fail("повреждён владелец помощника");
    return static_cast<uint32_t>(uid);
}

Status loadDaemonOwner(App& app) {
    std::string path = daemonOwnerPath(app);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file means not bound yet, so start-up goes on. Any other failure to open it is
        // returned, since the service would otherwise run as if it had no owner.
        if (errno == ENOENT) return {};
        return lastSysError("open", path);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 65536) break;  // no owner file is this long; the decode below refuses it
    }
    ::close(fd);

    auto uid = decodeDaemonOwner(text);
    if (!uid) return uid.error();
    std::lock_guard lk(app.mu);
    app.ownerUID = *uid;
    app.ownerSet = true;
    return {};
}

// Refuses to move an existing binding to another user. The lock is held across the write, so two
// binds cannot both find the service unbound.
Status bindDaemonOwner(App& app, uint32_t uid) {
    if (uid == 0) return fail("для профиля нужен пользователь Mac");
    std::lock_guard lk(app.mu);
    if (app.ownerSet && app.ownerUID != uid) return fail("помощник принадлежит другому пользователю Mac");
    // The file is written before the fields change, so a failed write leaves the binding in memory
    // as it was.
    if (auto st = writePrivateAtomic(daemonOwnerPath(app), "{\"uid\":" + std::to_string(uid) + "}"); !st) return st;
    app.ownerUID = uid;
    app.ownerSet = true;
    return {};
}

// A logout counts as a change, since console is then 0 and a bound owner never is. An unbound
// service reports no change.
bool consoleOwnerChanged(App& app, uint32_t console) {
    std::lock_guard lk(app.mu);
    if (!app.ownerSet || console == app.ownerUID) return false;
    return app.running || app.cmd != nullptr || app.centerProfileReady;
}

// The owner is copied out under the lock, and the lock is not held during the route, engine and
// channel calls. A failure to forget the route is ignored so that the engine is stopped
// regardless.
void clearConsoleProfile(App& app, bool forgetRoute) {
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

void suspendConsoleProfile(App& app, uint32_t console) {
    // The watch in runDaemon calls this every second; returning here keeps idle ticks out of the
    // journal.
    if (!consoleOwnerChanged(app, console)) return;
    event(app.log.get(), "info", "профиль_приостановлен",
          {{"причина", "смена пользователя macOS"}, {"маршрут_сохранён", true}});
    clearConsoleProfile(app, false);
}

// The engine is stopped before the guard is released. The result is that of the release alone, and
// success when there is no guard.
Status invalidateConsoleProfile(App& app) {
    clearConsoleProfile(app, true);
    if (!app.guard) return {};
    return app.guard->release(true);
}

}  // namespace velor
