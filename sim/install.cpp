/*
 * Builds the directory tree of a simulated Mac: folders come first, because the links, files, logs
 * and state that follow are placed inside them. Steps accept what an earlier run left, so one call
 * serves both to create a root and to refresh it. Folder modes are set again and tool links
 * replaced, while existing files keep their contents. The first failure is returned at once, and
 * the steps already done stay in place.
 */
#include "sim/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "sim/host_tools.h"
#include "sim/state.h"
#include "sim/tools.h"

namespace velor::sim {

namespace fs = std::filesystem;

namespace {

// The path starts with a slash and is appended to the root. Since mkdir makes one level at a time,
// a parent must stand before its children in the table.
struct Folder {
    const char* path;
    mode_t mode;
};

// The folders helper and the tools expect on a Mac. /var, /tmp and /etc are
// links into /private as they are there.
const Folder kFolders[] = {
    {"/Applications", 0755},
    {"/Library", 0755},
    {"/Library/Application Support", 0755},
    {"/Library/LaunchAgents", 0755},
    {"/Library/LaunchDaemons", 0755},
    {"/Library/Logs", 0755},
    {"/Library/Preferences", 0755},
    {"/Library/PrivilegedHelperTools", 0755},
    {"/Users", 0755},
    {"/Users/Shared", 01777},
    {"/bin", 0755},
    {"/dev", 0755},
    {"/private", 0755},
    {"/private/etc", 0755},
    {"/private/tmp", 01777},
    {"/private/var", 0755},
    {"/private/var/db", 0755},
    {"/private/var/log", 0755},
    {"/private/var/root", 0750},
    {"/private/var/run", 0755},
    {"/sbin", 0755},
    {"/usr", 0755},
    {"/usr/bin", 0755},
    {"/usr/local", 0755},
    {"/usr/local/bin", 0755},
    {"/usr/sbin", 0755},
    {"/.macsim", 0755},
};

// The targets are relative so that they stay inside the root: under /srv/mac, /etc leads to
// /srv/mac/private/etc. A leading slash would lead to this machine's own /private.
const struct {
    const char* link;
    const char* target;
} kLinks[] = {
    {"/etc", "private/etc"},
    {"/tmp", "private/tmp"},
    {"/var", "private/var"},
};

Status makeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return lastSysError("mkdir", path);
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at this path is refused with ENOTDIR even
    // if it leads to a folder, and the chmod below cannot reach through it.
    if (::lstat(path.c_str(), &st) != 0) return lastSysError("stat", path);
    if (!S_ISDIR(st.st_mode)) return sysError("mkdir", path, ENOTDIR);
    // Explicitly, since the umask may have taken bits off.
    if (::chmod(path.c_str(), mode) != 0) return lastSysError("chmod", path);
    return {};
}

// Points path at target, replacing whatever link was there.
Status placeLink(const std::string& target, const std::string& path) {
    // symlink fails on a name that exists, so the link is made under a temporary name and renamed
    // over the old one; the path is not missing in between. A temporary link left by an
    // interrupted run is removed first.
    std::string tmp = path + ".macsim-new";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return lastSysError("symlink", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The error is built before the unlink, which may overwrite errno.
        Error e = lastSysError("rename", tmp);
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

Status ensureFile(const std::string& path, mode_t mode) {
    // O_EXCL makes the test and the creation one step. A path that exists is a success and keeps
    // its contents, owner and mode; the chmod below is reached just for a new file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return lastSysError("create", path);
    }
    ::close(fd);
    if (::chmod(path.c_str(), mode) != 0) return lastSysError("chmod", path);
    return {};
}

}  // namespace

Status installRoot(const std::string& dirIn, const std::string& macsimPath) {
    if (dirIn.empty()) return fail("install-root: no folder given");
    // A relative target would be resolved from the folder of each link, not from the caller's
    // working folder.
    if (macsimPath.empty() || macsimPath.front() != '/') return fail("install-root: macsim must be an absolute path");
    std::error_code ec;
    fs::path abs = fs::absolute(dirIn, ec);
    if (ec) return sysError("install-root", dirIn, ec.value());
    // Resolves dots by text alone, so "/srv/.." becomes "/" and is refused below. Trailing slashes
    // go because the table paths bring their own.
    std::string dir = abs.lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir == "/") return fail("install-root: refusing to lay out a simulated system over /");

    fs::create_directories(dir, ec);
    if (ec) return sysError("mkdir", dir, ec.value());
    // Other users' processes (user helpers under their own uid) walk the root.
    if (::chmod(dir.c_str(), 0755) != 0) return lastSysError("chmod", dir);

    for (const auto& f : kFolders)
        if (Status st = makeFolder(dir + f.path, f.mode); !st) return st;
    for (const auto& l : kLinks) {
        std::string path = dir + l.link;
        struct stat st {};
        // Anything under that name is kept, including a link whose target is gone, as lstat looks
        // at the link itself.
        if (::lstat(path.c_str(), &st) == 0) continue;  // kept as it is
        if (::symlink(l.target, path.c_str()) != 0) return lastSysError("symlink", path);
    }

    if (Status st = ensureFile(dir + "/dev/console", 0600); !st) return st;

    for (const auto& t : tools())
        if (Status st = placeLink(macsimPath, dir + t.path); !st) return st;
    if (Status st = placeLink(macsimPath, dir + kMacsimPath); !st) return st;
    for (const auto& t : hostTools()) {
        std::string program = hostProgram(t.name);
        // Skipping leaves a link from an earlier run where it is.
        if (program.empty()) continue;
        if (Status st = placeLink(program, dir + t.path); !st) return st;
    }

    // Every tool run appends to the call log, whoever runs it.
    if (Status st = ensureFile(callLogPath(dir), 0666); !st) return st;
    // ensureFile does not touch the mode of an existing log, so it is set here for both cases.
    if (::chmod(callLogPath(dir).c_str(), 0666) != 0) return lastSysError("chmod", callLogPath(dir));
    if (Status st = ensureFile(openedLogPath(dir), 0666); !st) return st;
    if (::chmod(openedLogPath(dir).c_str(), 0666) != 0) return lastSysError("chmod", openedLogPath(dir));

    struct stat st {};
    if (::stat(statePath(dir).c_str(), &st) != 0) {
        // Only a missing file calls for the default state. After another error, such as a denied
        // search, a state may well exist and must not be overwritten.
        if (errno != ENOENT) return lastSysError("stat", statePath(dir));
        if (Status s = saveState(dir, defaultState()); !s) return s;
    }
    return {};
}

}  // namespace velor::sim
