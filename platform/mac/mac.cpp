// The Mac's side of the seam where POSIX is enough: the root is the real one,
// the peer of a socket comes from getpeereid, users' homes from the user
// database, and long-lived children end with the job launchd runs us in.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/errors.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace velor::platform {

const std::string& root() {
    static const std::string r = "/";
    return r;
}

Result<uid_t> peerUID(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(kNoSocketUser, errno);
    if (addr.ss_family != AF_UNIX) return fail(kNoSocketUser);
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (::getpeereid(fd, &uid, &gid) != 0) return fail(kSocketUserUnconfirmed, errno);
    if (uid == static_cast<uid_t>(-1)) return fail(kSocketUserUnconfirmed);
    return uid;
}

Result<std::string> homeDir(uid_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    // A record larger than the hint asks for a larger buffer, up to a bound.
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0) return sysError("getpwuid_r", std::to_string(uid), rc);
    if (!found) return fail("no user " + std::to_string(uid));
    std::string home = pw.pw_dir ? pw.pw_dir : "";
    if (home.empty() || home.front() != '/')
        return fail("home folder of user " + std::to_string(uid) + " is not an absolute path: " + home);
    return home;
}

Result<pid_t> launchChild(const ChildLaunch& c) {
    Spawn spawn;
    spawn.path = c.path;
    spawn.args = c.args;
    const int streams[3] = {c.in, c.out, c.err};
    for (int t = 0; t < 3; ++t) spawn.stdio[t] = streams[t] < 0 ? kNullStream : streams[t];
    spawn.group = SpawnGroup::own;
    auto pid = spawnProcess(spawn);
    if (!pid) return Error("fork/exec " + c.path + ": " + errnoText(pid.error().code), pid.error().code);
    return *pid;
}

}  // namespace velor::platform
