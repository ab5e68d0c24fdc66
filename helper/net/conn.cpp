/*
 * Opens TCP connections to literal addresses and moves bytes over sockets without letting a kernel
 * call block for longer than one poll() slice. Reads and writes first try the socket without
 * waiting, and when it isn't ready they go through waitFor, which alternates a check of the stop
 * token and deadline with a short poll(). Deadline, stop token and slice live in the connection,
 * so a caller can change them between calls and the next wait picks them up. A connection is the
 * sole owner of its descriptor, and -1 marks one that has none.
 */
#include "helper/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace velor {

namespace {

constexpr std::chrono::milliseconds kSlice{250};

// Milliseconds poll() may wait before the deadline; 0 once it has passed. A
// deadline far away is waited for in slices so that a clock moved by hand and
// a stop request are noticed.
int pollBudget(MonoTime deadline, std::chrono::milliseconds slice = kSlice) {
    // With the default slice, 900 ms left gives 250, while 40 ms left gives 41. The cast to
    // milliseconds drops the fraction, so the added 1 makes poll() end just after the deadline and
    // not just before it, which would cost an extra round.
    const auto most = slice.count();
    if (deadline == MonoTime::max()) return static_cast<int>(most);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
    if (left <= 0) return 0;
    return left > most ? static_cast<int>(most) : static_cast<int>(left) + 1;
}

// MonoTime::max() stands for no deadline at all, so it never counts as passed.
bool passed(MonoTime deadline) { return deadline != MonoTime::max() && steadyNow() >= deadline; }

Error timedOut(const std::string& what) { return timeoutError(what + ": " + kIOTimeout); }
Error canceled(const std::string& what) { return canceledError(what + ": operation canceled"); }

}  // namespace

netConn::~netConn() { close(); }

// Setting fd_ to -1 makes a second call harmless, including the one from the destructor. Otherwise
// it could close a number the system has since given to another descriptor.
void netConn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

netConn::netConn(netConn&& o) noexcept
    : fd_(o.fd_),
      peer_(std::move(o.peer_)),
      network_(std::move(o.network_)),
      slice_(o.slice_),
      deadline_(o.deadline_),
      stop_(std::move(o.stop_)) {
    // The source must lose the descriptor, or its destructor would close the socket under the new
    // owner.
    o.fd_ = -1;
}

netConn& netConn::operator=(netConn&& o) noexcept {
    // Assigning a connection to itself must do nothing: close() would otherwise drop the very
    // descriptor that is about to be taken over.
    if (this != &o) {
        close();
        fd_ = o.fd_;
        peer_ = std::move(o.peer_);
        network_ = std::move(o.network_);
        slice_ = o.slice_;
        deadline_ = o.deadline_;
        stop_ = std::move(o.stop_);
        o.fd_ = -1;
    }
    return *this;
}

Status netConn::live(const char* op) const {
    // The stop request is tested before the deadline, so when both apply the caller sees a
    // cancellation and not a timeout.
    if (stop_.stop_requested()) return fail(canceled(std::string(op) + " " + network_ + " " + peer_));
    if (passed(deadline_)) return fail(timedOut(std::string(op) + " " + network_ + " " + peer_));
    return {};
}

// Returns success once poll() reports anything on the socket, and an error as soon as live() does.
// With about 600 ms left and a 250 ms slice it polls for 250, 250 and roughly 100 ms, and the next
// live() then reports the timeout.
Status netConn::waitFor(short events, const char* op) {
    for (;;) {
        if (Status st = live(op); !st) return st;
        pollfd p{fd_, events, 0};
        int n = ::poll(&p, 1, pollBudget(deadline_, slice_));
        if (n < 0) {
            // A signal cut the poll short; going round again recomputes the time left, so
            // interruptions don't extend the deadline.
            if (errno == EINTR) continue;
            return fail(sysError(std::string(op) + " " + network_ + " " + peer_, errno));
        }
        // An error or hang-up also counts as ready here. The send or recv that follows then
        // reports the actual cause.
        if (n > 0) return {};
    }
}

Status netConn::waitReadable() { return waitFor(POLLIN, "read"); }
Status netConn::waitWritable() { return waitFor(POLLOUT, "write"); }

void netConn::shutdownBoth() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Sends all the bytes or returns an error, after which part of them may already have gone out.
// Empty input sends nothing but still fails on a stopped or expired connection.
Status netConn::writeAll(std::string_view bytes) {
    if (Status st = live("write"); !st) return st;
    while (!bytes.empty()) {
        // MSG_DONTWAIT keeps the waiting in waitFor even if the descriptor itself is in blocking
        // mode. MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where SIGPIPE would by
        // default end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // The kernel may take just part of the bytes, so the view shrinks to what is still
            // unsent.
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Status st = waitFor(POLLOUT, "write"); !st) return st;
            continue;
        }
        return fail(sysError("write " + network_ + " " + peer_, errno));
    }
    return {};
}

Result<size_t> netConn::readSome(char* buf, size_t n) {
    if (Status st = live("read"); !st) return fail(st.error());
    for (;;) {
        ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
        // Zero is passed on as the end of the stream. A caller must therefore ask for at least one
        // byte, or the two cases look the same.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (Status st = waitFor(POLLIN, "read"); !st) return fail(st.error());
            continue;
        }
        return fail(sysError("read " + network_ + " " + peer_, errno));
    }
}

Status netConn::readFull(char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
        auto got = readSome(buf + have, n - have);
        if (!got) return fail(got.error());
        // For n = 4, a stream that ends at once gives kEOF, while one that ends after 3 bytes
        // gives kUnexpectedEOF, so a caller can tell a finished peer from a cut message.
        if (*got == 0) return fail(have == 0 ? kEOF : kUnexpectedEOF);
        have += *got;
    }
    return {};
}

Result<netConn> dialTCP(const std::string& host, int port, MonoTime deadline) {
    callContext ctx;
    ctx.deadline = deadline;
    return dialTCP(host, port, ctx);
}

Result<netConn> dialTCP(const std::string& host, int port, const callContext& ctx) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Only literal addresses parse here, so no name lookup can hold up the dial. Both pointers
    // view the same zeroed storage, and the family that parses decides which layout is filled in.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The port must already be in range, since the cast keeps just its low 16 bits; dialHost
        // checks this before calling.
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        return fail("dial tcp " + host + ": not an address");
    }
    // Brackets keep the colons of an IPv6 address apart from the port: "::1" and 80 give
    // "[::1]:80".
    std::string peer = (family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(sysError("dial tcp " + peer, errno));
    // From here the connection owns the descriptor, so every early return below closes it.
    netConn c(fd, peer);
    c.setDeadline(ctx.deadline);
    c.setStop(ctx.stop);
    // Small writes leave at once and don't wait to be merged with later ones. The result is
    // ignored because the connection works without the option.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // On a non-blocking socket EINPROGRESS means the connect goes on in the background; other
        // codes are final.
        if (errno != EINPROGRESS) return fail(sysError("dial tcp " + peer, errno));
        for (;;) {
            if (ctx.canceled()) return fail(canceled("dial tcp " + peer));
            if (passed(ctx.deadline)) return fail(timedOut("dial tcp " + peer));
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, pollBudget(ctx.deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(sysError("dial tcp " + peer, errno));
            if (n == 0) continue;
            // Writable means the attempt is over, not that it succeeded. SO_ERROR holds the
            // outcome, for example ECONNREFUSED, and 0 stands for a connection.
            int err = 0;
            socklen_t el = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err != 0) return fail(sysError("dial tcp " + peer, err));
            break;
        }
    }
    // The deadline and stop token of the dial stay on the returned connection until the caller
    // sets others.
    return c;
}

}  // namespace velor
