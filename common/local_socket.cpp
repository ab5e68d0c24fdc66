/*
 * Opens Unix stream sockets for both ends of a local connection, reporting a failure as the step
 * that failed plus its errno. Listening runs in a fixed order: optional unlink, socket, bind,
 * chmod, listen. Connecting uses a non-blocking socket, so the deadline is kept by poll or by
 * short pauses between attempts, and the socket is returned still non-blocking.
 */
#include "common/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velor {

namespace {

constexpr auto kFullBacklogPause = std::chrono::milliseconds(10);

LocalSocket failedAt(LocalStep step, int code) {
    LocalSocket s;
    s.failed = step;
    s.code = code;
    return s;
}

// errno is read here, before the returning caller destroys its own LocalSocket and the close() in
// it can overwrite the value.
LocalSocket failedAt(LocalStep step) { return failedAt(step, errno); }

const sockaddr* asAddress(const sockaddr_un& a) { return reinterpret_cast<const sockaddr*>(&a); }

int bindOwnerOnly(int fd, const sockaddr_un& a) {
    // bind() creates the socket file with 0777 less the umask, so 077 makes it 0700 from the start
    // instead of only after chmod.
    mode_t old = ::umask(077);
    int bound = ::bind(fd, asAddress(a), sizeof a);
    int err = errno;
    ::umask(old);
    errno = err;
    return bound;
}

// Milliseconds poll may wait before the deadline, at least 0.
int msLeft(MonoTime deadline, Clock& c) {
    // Rounds up so that 0.4 ms left becomes 1, not a 0 that would end the wait early; a deadline
    // already past clamps to 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - c.steadyNow()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1LL << 30));
}

// Waits for a connect under way on fd to finish; 0 or its errno.
int finishConnect(int fd, MonoTime deadline, Clock& c) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, msLeft(deadline, c));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        // poll() also reports a failed connect as ready, so the outcome has to come from SO_ERROR.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

bool fillAddress(sockaddr_un& a, const std::string& path) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, the longest path is 107
    // bytes.
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

LocalSocket listenLocal(const std::string& path, const LocalListenOptions& options) {
    sockaddr_un a;
    if (!fillAddress(a, path)) return failedAt(LocalStep::address, ENAMETOOLONG);
    if (options.replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) return failedAt(LocalStep::remove);
    LocalSocket s;
    s.fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.fd.open()) return failedAt(LocalStep::socket);
    int bound = options.ownerOnlyBind ? bindOwnerOnly(s.fd.get(), a) : ::bind(s.fd.get(), asAddress(a), sizeof a);
    if (bound != 0) return failedAt(LocalStep::bind);
    if (::chmod(path.c_str(), options.mode) != 0) return failedAt(LocalStep::chmod);
    // Connections are refused until listen(), so no client gets in before the mode is set.
    if (::listen(s.fd.get(), options.backlog) != 0) return failedAt(LocalStep::listen);
    return s;
}

Fd acceptLocal(int listener) { return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

LocalSocket connectLocal(const std::string& path, MonoTime deadline, FullBacklog full, Clock& c) {
    sockaddr_un a;
    if (!fillAddress(a, path)) return failedAt(LocalStep::address, ENAMETOOLONG);
    LocalSocket s;
    s.fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.fd.open()) return failedAt(LocalStep::socket);
    for (;;) {
        if (::connect(s.fd.get(), asAddress(a), sizeof a) == 0) return s;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            int err = finishConnect(s.fd.get(), deadline, c);
            if (err != 0) return failedAt(LocalStep::connect, err);
            return s;
        }
        // The listener's backlog is full.
        if (errno == EAGAIN && full == FullBacklog::retry && c.steadyNow() < deadline) {
            // A full backlog leaves no connect under way for poll() to watch, so the whole connect
            // is tried again after a pause.
            c.sleepFor(kFullBacklogPause, {});
            continue;
        }
        return failedAt(LocalStep::connect);
    }
}

}  // namespace velor
