/*
 * Keeps one token file per Mac user and brings that user's cached route into line when the token
 * changes. Reading and writing both go through credentialPath, which settles the uid and then
 * checks the folder anew, so a bad folder stops either one before a token file is touched. A write
 * stores the token first and adjusts the route cache after it, so an error from the cache step
 * returns with the new token already on disk.
 */
#include "helper/account/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"
#include "common/errors.h"
#include "common/private_file.h"
#include "common/token_binding.h"
#include "helper/account/center_account.h"
#include "helper/account/center_relay.h"
#include "helper/account/private_read.h"
#include "helper/app.h"
#include "helper/owner.h"

namespace velor {

namespace {

constexpr const char* kNoConsoleUser = "нет пользователя Mac для сохранённого входа";
constexpr const char* kBadFolder = "неверный каталог входа";
constexpr const char* kBadFile = "неверные права файла входа";

}  // namespace

bool validDeviceToken(std::string_view token) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return token.size() <= kMaxDeviceToken && token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<uint32_t> credentialUID(uint32_t uid) {
    if (uid != 0) return uid;
    uint32_t console = currentConsoleUID();
    if (console == 0) return fail(kNoConsoleUser);
    return console;
}

Result<std::string> credentialsDirectory(App& app) {
    const std::string dir = app.stateDir + "/credentials";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return lastSysError("mkdir", dir);
    // Checked and narrowed through one descriptor, so a link put in its place
    // between the look and the change is never followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW makes a link fail here, and O_DIRECTORY does the same for a plain file.
        if (errno == ELOOP || errno == ENOTDIR) return fail(kBadFolder);
        return lastSysError("open", dir);
    }
    struct stat st{};
    bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (!ours) {
        ::close(fd);
        return fail(kBadFolder);
    }
    // mkdir leaves an existing folder's mode alone, so it is set here. errno is saved before close
    // can overwrite it.
    int err = ::fchmod(fd, 0700) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return sysError("chmod", dir, err);
    return dir;
}

Result<std::string> credentialPath(App& app, uint32_t uid) {
    auto who = credentialUID(uid);
    if (!who) return who.error();
    auto dir = credentialsDirectory(app);
    if (!dir) return dir.error();
    return *dir + "/" + std::to_string(*who) + ".token";
}

Result<DeviceCredential> readDeviceCredential(App& app, uint32_t uid) {
    auto path = credentialPath(app, uid);
    if (!path) return path.error();
    auto file = readPrivateFile(*path, kMaxDeviceToken, kBadFile);
    if (file.outcome == PrivateFileRead::Outcome::missing) return DeviceCredential{};
    if (!file.ok()) return file.error;
    if (!validDeviceToken(file.data)) return fail(kBadToken);
    return DeviceCredential{std::move(file.data), true};
}

Status writeDeviceCredential(App& app, uint32_t uid, const std::string& token, bool freshLogin) {
    if (!validDeviceToken(token)) return fail(kBadToken);
    // Resolved once: the console may change while the op runs, and the route
    // cache must belong to the user whose credential was written.
    auto who = credentialUID(uid);
    if (!who) return who.error();
    auto path = credentialPath(app, *who);
    if (!path) return path.error();
    // Must be read before the write, or the new token would be compared with itself. A failed read
    // does not stop the write; it counts as a change of token.
    auto previous = readDeviceCredential(app, *who);
    if (auto st = writePrivateAtomic(*path, token); !st) return st;

    if (token.empty()) return clearCenterRoute(app, *who);
    // Comes before the freshLogin check, so signing in again with the same token keeps the cached
    // route.
    if (previous && previous->stored && previous->token == token) return {};
    if (freshLogin) {
        centerRouteCache pending;
        pending.Owner = *who;
        pending.Binding = updateTokenBinding(token);
        pending.SavedAt = unixSeconds(now());
        pending.Pending = true;
        return writeCenterRoute(app, pending);
    }
    return clearCenterRoute(app, *who);
}

}  // namespace velor
