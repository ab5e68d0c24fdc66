#include "app/platform/unix_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "common/local_socket.h"

namespace velor::app {
namespace {

// How long poll may wait: the smaller of the per-call wait and what is left
// before the deadline; -1 for no limit, 0 when the deadline has passed.
int pollWait(std::chrono::milliseconds perCall, Deadline deadline) {
    using namespace std::chrono;
    long long wait = perCall.count() > 0 ? perCall.count() : -1;
    if (deadline.at != SteadyClock::time_point::max()) {
        // Rounded up, so a wait never ends just short of the deadline and spins.
        auto left = ceil<milliseconds>(deadline.at - SteadyClock::now()).count();
        if (left < 0) left = 0;
        wait = wait < 0 ? left : std::min<long long>(wait, left);
    }
    return static_cast<int>(std::min<long long>(wait, 1LL << 30));
}

// Waits for events on fd; 1 when ready, 0 when the wait ran out, -1 on error.
int waitFor(int fd, short events, std::chrono::milliseconds perCall, Deadline deadline) {
    for (;;) {
        if (deadline.passed()) return 0;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, pollWait(perCall, deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        return 1;
    }
}

}  // namespace

Fd connectStream(const std::string& path, long timeoutSeconds) {
    if (path.size() > kMaxSocketPathBytes) {
        errno = ENAMETOOLONG;
        return Fd();
    }
    // An empty path, or one starting with NUL, would name an abstract socket
    // of this machine instead of a file.
    if (path.empty() || path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return Fd();
    }
    // The application keeps to the real clock, whatever a test does with the process's.
    static RealClock real;
    const MonoTime deadline =
        timeoutSeconds > 0 ? real.steadyNow() + std::chrono::seconds(timeoutSeconds) : MonoTime::max();
    LocalSocket c = connectLocal(path, deadline, FullBacklog::retry, real);
    if (!c) {
        errno = c.code;
        return Fd();
    }
    const int fd = c.fd.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = timeoutSeconds > 0 ? timeoutSeconds : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return std::move(c.fd);
}

bool writeAll(int fd, std::string_view bytes, std::chrono::milliseconds perCall, Deadline deadline) {
    size_t off = 0;
    while (off < bytes.size()) {
        if (waitFor(fd, POLLOUT, perCall, deadline) != 1) return false;
        // Not blocking past the wait just taken: a full buffer shows as EAGAIN.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

ReadResult readAll(int fd, size_t maxBytes, std::chrono::milliseconds perCall, Deadline deadline) {
    ReadResult r;
    char buf[16384];
    for (;;) {
        int ready = waitFor(fd, POLLIN, perCall, deadline);
        if (ready == 0) {
            r.end = ReadEnd::waited;
            return r;
        }
        if (ready < 0) {
            r.end = ReadEnd::failed;
            return r;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            r.end = ReadEnd::failed;
            return r;
        }
        if (n == 0) {
            r.end = ReadEnd::closed;
            return r;
        }
        size_t room = maxBytes - r.bytes.size();
        if (static_cast<size_t>(n) > room) {
            r.bytes.append(buf, room);
            r.end = ReadEnd::tooLarge;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace velor::app
