/*
 * Keeps the service's owner in two places: owner.json, and ownerUID with ownerSet in the app,
 * which are written under app.mu. Loading goes from the file to memory, binding from memory's
 * check to the file and back. User id 0 is never accepted as an owner.
 */
#include "helper/owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "helper/app.h"
#include "platform/platform.h"

namespace velor {

uint32_t currentConsoleUID() {
    // A failed lookup and an empty console both come out as 0.
    auto uid = platform::consoleOwner();
    return uid ? static_cast<uint32_t>(*uid) : 0;
}

std::string daemonOwnerPath(const App& app) { return app.stateDir + "/owner.json"; }

Result<uint32_t> decodeDaemonOwner(std::string_view text) {
    uint64_t uid = 0;
    auto j = readJSON(text);
    if (!j || !j->is_object()) return fail("повреждён владелец помощника");
    auto it = j->find("uid");
    // A missing or null uid leaves 0, which the range check refuses; negative, fractional and
    // quoted values fail the type check.
    if (it != j->end() && !it->is_null()) {
        if (!it->is_number_unsigned()) return fail("повреждён владелец помощника");
        uid = it->get<uint64_t>();
    }
    // Checked before the cast, which would turn 4294967297 into 1.
    if (uid == 0 || uid > 0xFFFFFFFFull) return fail("повреждён владелец помощника");
    return static_cast<uint32_t>(uid);
}

Status loadDaemonOwner(ServiceApp& app) {
    std::string path = daemonOwnerPath(app);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return lastSysError("open", path);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may change errno.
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

Status bindDaemonOwner(ServiceApp& app, uint32_t uid) {
    if (uid == 0) return fail("для профиля нужен пользователь Mac");
    std::lock_guard lk(app.mu);
    // An unbound service takes any non-zero uid. The lock covers check, write and update, so two
    // callers cannot both claim it.
    if (app.ownerSet && app.ownerUID != uid) return fail("помощник принадлежит другому пользователю Mac");
    // The file goes first: if the write fails, the owner in memory stays as it was.
    if (auto st = writePrivateAtomic(daemonOwnerPath(app), "{\"uid\":" + std::to_string(uid) + "}"); !st) return st;
    app.ownerUID = uid;
    app.ownerSet = true;
    return {};
}

}  // namespace velor
