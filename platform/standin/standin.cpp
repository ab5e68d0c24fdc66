// The stand-in platform of this machine: a simulated Mac under VELOR_SIM_ROOT.
// The root, the users' homes and the legacy keychain come from the simulated
// system's state; the running executable and the peer of a socket from what
// Linux keeps of them.
#include "platform/platform.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"
#include "sim/keychain.h"
#include "sim/state.h"

namespace velor::platform {

std::string rootFromSetting(const char* setting) {
    if (!setting || !*setting) return "/";
    std::filesystem::path p(setting);
    if (p.is_relative()) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(p, ec);
        if (!ec) p = abs;
    }
    std::string r = p.lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r.empty() ? "/" : r;
}

const std::string& root() {
    // Read once: every path of the process must agree on one root.
    static const std::string r = rootFromSetting(std::getenv("VELOR_SIM_ROOT"));
    return r;
}

Result<std::string> executablePath() {
    constexpr const char* kRecord = "/proc/self/exe";
    std::error_code ec;
    std::string path = std::filesystem::read_symlink(kRecord, ec).string();
    if (ec) return sysError("readlink", kRecord, ec.value());
    // The kernel's record stats the running file itself; the path must still
    // lead to that file, or it names another one.
    struct stat running {}, named {};
    if (::stat(kRecord, &running) != 0) return lastSysError("stat", kRecord);
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
        running.st_ino != named.st_ino)
        return fail("the running executable is no longer at " + path, ENOENT);
    return path;
}

Result<uid_t> peerUID(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(kNoSocketUser, errno);
    if (addr.ss_family != AF_UNIX) return fail(kNoSocketUser);
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return fail(kSocketUserUnconfirmed, errno);
    // An unconnected socket reports the overflow id rather than failing.
    if (cred.uid == static_cast<uid_t>(-1)) return fail(kSocketUserUnconfirmed);
    return cred.uid;
}

Result<std::string> homeDir(uid_t uid) {
    auto state = sim::loadState(root());
    // A state that exists but cannot be read is an error, not a reason to
    // hand out another folder.
    if (!state && state.error().code != ENOENT) return state.error();
    std::string home = sim::defaultHome(uid);
    if (state) {
        if (const sim::User* u = state->user(uid)) home = u->Home;
    }
    if (home.empty() || home.front() != '/')
        return fail("home folder of user " + std::to_string(uid) + " is not an absolute path: " + home);
    return hostPath(home);
}

KeychainItem readGenericPassword(const std::string& service, const std::string& account) {
    sim::KeychainAnswer a = sim::readKeychainItem(root(), ::geteuid(), service, account);
    return {a.status, std::move(a.data)};
}

}  // namespace velor::platform
