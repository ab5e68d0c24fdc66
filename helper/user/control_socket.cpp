// The control socket file and its server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "helper/app.h"
#include "helper/net/http_server.h"
#include "helper/user/control.h"
#include "platform/platform.h"

namespace velor {

namespace {

bool fillAddress(sockaddr_un& a, const std::string& path) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Someone accepts connections on path within a second.
bool answering(const std::string& path) {
    sockaddr_un a;
    if (!fillAddress(a, path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::poll(&p, 1, 1000) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return ok;
}

std::string dirName(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<int> listenControl(const std::string& path) {
    if (answering(path)) return fail("помощник уже запущен");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);

    // The socket is made inside a fresh private directory and moved into place,
    // so it is never reachable with a wider mode and the process-wide file
    // creation mask, which other threads rely on, stays untouched.
    std::string tmpl = dirName(path) + "/.control-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return sysError("mkdtemp", tmpl, errno);
    std::string dir = tmpl;
    std::string tmpSock = dir + "/s";
    auto cleanup = [&](int fd) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpSock.c_str());
        ::rmdir(dir.c_str());
    };
    sockaddr_un a;
    if (!fillAddress(a, tmpSock)) {
        cleanup(-1);
        return fail("listen unix " + path + ": path too long");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        cleanup(-1);
        return sysError("socket", e);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        cleanup(fd);
        return fail(Error("listen unix " + path + ": bind: " + errnoText(e), e));
    }
    if (::chmod(tmpSock.c_str(), 0600) != 0 || ::listen(fd, 128) != 0 || ::rename(tmpSock.c_str(), path.c_str()) != 0) {
        int e = errno;
        cleanup(fd);
        return fail(Error("listen unix " + path + ": " + errnoText(e), e));
    }
    ::rmdir(dir.c_str());
    return fd;
}

bool peerIsOwnUser(int fd) {
    auto uid = platform::peerUID(fd);
    return uid && *uid == ::geteuid();
}

Status serveControl(UserApp& app, int listenFd) {
    http::Router router;
    registerControlRoutes(app, router);
    http::Server server(router.handler());
    server.admit(peerIsOwnUser);
    return server.serve(listenFd);
}

}  // namespace velor
