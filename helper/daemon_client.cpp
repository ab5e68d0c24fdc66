#include "helper/daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"
#include "helper/app.h"
#include "platform/platform.h"

namespace velor {

namespace {

constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

int remainingMs(MonoTime deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 100));
}

// Waits for events on fd until deadline; false when the deadline passed.
bool waitFor(int fd, short events, MonoTime deadline) {
    for (;;) {
        if (steadyNow() >= deadline) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // let the next call report the error
    }
}

Result<int> connectUnix(const std::string& path, MonoTime deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail("помощник не установлен");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("помощник не установлен");
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EINPROGRESS) {
            // The listener's backlog is full: try again until the connect limit.
            if (steadyNow() >= deadline) break;
            sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        break;
    }
    ::close(fd);
    return fail("помощник не установлен");
}

}  // namespace

std::string daemonSocketPath() { return platform::hostPath("/var/run/velor.sock"); }

Result<Reply> daemonExchange(const std::string& socketPath, const Command& cmd, std::chrono::milliseconds timeout) {
    const MonoTime start = steadyNow();
    auto connectLimit = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(2));
    auto fd = connectUnix(socketPath, start + connectLimit);
    if (!fd) return fd.error();
    Socket sock(*fd);
    const MonoTime deadline = steadyNow() + timeout;

    if (cmd.Op != "status") {
        auto peer = platform::peerUID(sock.fd());
        if (!peer || *peer != 0) return fail("системный помощник не подтверждён: сокет открыт не root");
    }

    std::string out = encodeCommand(cmd);
    size_t off = 0;
    while (off < out.size()) {
        if (!waitFor(sock.fd(), POLLOUT, deadline)) return fail(kIOTimeout);
        ssize_t n = ::send(sock.fd(), out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return sysError("write unix " + socketPath, errno);
        }
        off += static_cast<size_t>(n);
    }

    std::string buf;
    JSONObjectScanner scanner;
    char chunk[16384];
    for (;;) {
        if (!waitFor(sock.fd(), POLLIN, deadline)) return fail(kIOTimeout);
        ssize_t n = ::recv(sock.fd(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return sysError("read unix " + socketPath, errno);
        }
        if (n == 0) return fail(blank(buf) ? kEOF : kUnexpectedEOF);
        std::string_view fresh(chunk, static_cast<size_t>(n));
        buf.append(fresh);
        auto step = scanner.feed(fresh);
        if (step == JSONObjectScanner::Step::bad)
            return fail(scanner.tooDeep() ? "the service's reply is nested too deep"
                                          : "invalid character in the service's reply");
        if (step == JSONObjectScanner::Step::done) break;
        if (buf.size() > kMaxReplyBytes) return fail("the service's reply is too long");
    }
    auto reply = decodeReply(std::string_view(buf.data(), scanner.end()));
    if (!reply) return reply.error();
    if (!reply->OK) return fail(reply->Error);
    return reply;
}

Result<Reply> daemonCallTimeout(const Command& cmd, std::chrono::milliseconds timeout) {
    return daemonExchange(daemonSocketPath(), cmd, timeout);
}

Result<Reply> daemonCall(const Command& cmd) { return daemonCallTimeout(cmd, std::chrono::seconds(90)); }

Result<Reply> daemonCommand(App& app, const Command& cmd) {
    auto call = [&](const Command& c) { return app.daemonRPC ? app.daemonRPC(c) : daemonCall(c); };
    if (cmd.Op != "status") {
        Command status;
        status.Op = "status";
        auto st = call(status);
        if (!st) return st.error();
        if (st->Version != kProtocolVersion) return fail("обновите системный помощник перед управлением соединением");
    }
    return call(cmd);
}

}  // namespace velor
