// The control socket file and its server.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/clock.h"
#include "common/errors.h"
#include "common/local_socket.h"
#include "helper/app.h"
#include "helper/net/http_server.h"
#include "helper/user/control.h"
#include "platform/platform.h"

namespace velor {

namespace {

// Someone accepts connections on path within a second; one whose backlog is
// full is there all the same.
bool answering(const std::string& path) {
    LocalSocket c = connectLocal(path, steadyNow() + std::chrono::seconds(1), FullBacklog::report);
    return c || (c.failed == LocalStep::connect && c.code == EAGAIN);
}

Error listenError(const std::string& path, const LocalSocket& l) {
    switch (l.failed) {
        case LocalStep::address: return Error("listen unix " + path + ": path too long");
        case LocalStep::socket: return sysError("socket", l.code);
        case LocalStep::bind: return Error("listen unix " + path + ": bind: " + errnoText(l.code), l.code);
        default: return Error("listen unix " + path + ": " + errnoText(l.code), l.code);
    }
}

std::string dirName(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<Fd> listenControl(const std::string& path) {
    if (answering(path)) return fail("помощник уже запущен");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);

    // The socket is made inside a fresh private directory and moved into place,
    // so it is never reachable with a wider mode and the process-wide file
    // creation mask, which other threads rely on, stays untouched.
    std::string tmpl = dirName(path) + "/.control-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return sysError("mkdtemp", tmpl, errno);
    std::string dir = tmpl;
    std::string tmpSock = dir + "/s";
    auto cleanup = [&] {
        ::unlink(tmpSock.c_str());
        ::rmdir(dir.c_str());
    };
    LocalSocket l = listenLocal(tmpSock, {.mode = 0600, .backlog = 128});
    if (!l) {
        cleanup();
        return listenError(path, l);
    }
    if (::rename(tmpSock.c_str(), path.c_str()) != 0) {
        int e = errno;
        l.fd.reset();
        cleanup();
        return fail(Error("listen unix " + path + ": " + errnoText(e), e));
    }
    ::rmdir(dir.c_str());
    return std::move(l.fd);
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
