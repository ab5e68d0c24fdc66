/*
 * Forks a child that holds a port and gathers what arrives, with three pipes between it and the
 * parent. The child sends the bound port through ready, learns from the closing of stop that it
 * should end, and sends the connection count and then the bytes through result. The constructor
 * blocks until the port or an end of file comes. finish() closes stop, reads result to its end and
 * reaps the child; the destructor calls it too, and repeated calls return the stored haul.
 */
#include "tests/support/port_squatter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/support/process.h"

namespace velor::test {

namespace {

constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxBytes = 64 * 1024;

// Only system calls and fixed storage: the parent may be threaded.
[[noreturn]] void squat(uid_t uid, uint16_t port, PortSquatter::Kind kind, int ready, int stop, int result) {
    static char got[kMaxBytes];
    static pollfd fds[kMaxConnections + 2];
    // Nothing of the parent's: neither its sockets nor its pipes' other ends.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != ready && fd != stop && fd != result) ::close(fd);
    // The user changes before the socket exists, so the listener is made and bound with that
    // user's rights. Exiting here closes ready unwritten, which the parent takes as port 0.
    if (uid != 0 && !becomeUser(uid, uid)) ::_exit(3);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1, deferSeconds = 30;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool set = true;
    if (kind.onLoopbackDevice) set = ::setsockopt(l, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) == 0;
    if (set && kind.deferAccept)
        set = ::setsockopt(l, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds) == 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kind.anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t bound = 0;
    // With port 0 the kernel picks one at bind, and getsockname tells which. If any step fails,
    // bound stays 0.
    if (l >= 0 && set && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 64) == 0 &&
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        bound = ntohs(a.sin_port);
    (void)!::write(ready, &bound, sizeof bound);  // a pipe takes so little whole
    ::close(ready);
    if (bound == 0) ::_exit(4);

    // Slots 0 and 1 of fds are fixed; live connections fill slots 2 to open + 1 without gaps.
    // accepted never goes down, while open does.
    size_t open = 0, accepted = 0, kept = 0;
    fds[0] = {stop, POLLIN, 0};
    fds[1] = {l, POLLIN, 0};
    // Closing the parent's end shows on stop as a hangup, not as data, so any event there counts.
    // The pass that sees it still runs through, draining everything once.
    for (bool last = false; !last;) {
        if (::poll(fds, open + 2, -1) < 0 && errno != EINTR) break;
        // Told to finish: what already came is taken in too, without waiting for more.
        last = fds[0].revents != 0;
        if (last) {
            ::fcntl(l, F_SETFL, O_NONBLOCK);
            fds[1].revents = POLLIN;
        }
        // The listener blocks until the last pass, so only one accept follows each poll: a second
        // could hang with nobody waiting.
        while ((fds[1].revents & POLLIN) && open < kMaxConnections) {
            int c = ::accept(l, nullptr, nullptr);
            if (c < 0) break;
            if (last) ::fcntl(c, F_SETFL, O_NONBLOCK);
            // With revents 0, the new connection is first read after the next poll, except in the
            // last pass, which forces a read.
            fds[2 + open++] = {c, POLLIN, 0};
            ++accepted;
            if (!last) break;
        }
        for (size_t i = 0; i < open; ++i) {
            if (last) {
                fds[2 + i].revents = POLLIN;
                ::fcntl(fds[2 + i].fd, F_SETFL, O_NONBLOCK);
            }
            if (!fds[2 + i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(fds[2 + i].fd, buf, sizeof buf);
            if (n > 0) {
                // Past the limit, data is still read but dropped, so senders do not stall. With
                // 65000 bytes kept and 4096 read, 536 are taken; after that, none.
                size_t take = std::min(static_cast<size_t>(n), kMaxBytes - kept);
                for (size_t k = 0; k < take; ++k) got[kept + k] = buf[k];
                kept += take;
                // At i = 0 this wraps the unsigned index, and the loop's ++i brings it back to 0.
                if (last) --i;  // the rest of it, until nothing is left
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            } else {
                // Closed by the other end: its place goes to the last one.
                ::close(fds[2 + i].fd);
                // The moved entry has not been looked at yet, so the same index is visited again.
                // With three open and i = 0, slot 4 moves into slot 2.
                fds[2 + i] = fds[2 + --open];
                --i;
            }
        }
    }
    // Blocking writes to a pipe are whole; the reader takes what follows the count to the end.
    (void)!::write(result, &accepted, sizeof accepted);
    (void)!::write(result, got, kept);
    ::_exit(0);
}

}  // namespace

PortSquatter::PortSquatter(uid_t uid, uint16_t port, Kind kind) {
    int ready[2], stop[2], result[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // Nothing is stored in the members before this return, so port() stays 0 and finish() gives an
    // empty haul.
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) squat(uid, port, kind, ready[1], stop[0], result[1]);
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
    // The parent's copy of the write end is already closed, so a child that dies early gives an
    // end of file here instead of a hang.
    if (pid_ < 0 || ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
}

PortSquatter::~PortSquatter() { (void)finish(); }

PortSquatter::Haul PortSquatter::finish() {
    if (finished_) return haul_;
    finished_ = true;
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    std::string all;
    char buf[4096];
    // Reading comes before waitpid: a haul larger than the pipe's buffer would block the child's
    // write, and the two would wait for each other.
    for (ssize_t n; result_ >= 0 && (n = ::read(result_, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    // A child that ended before reporting leaves less than a whole count, and the haul stays at
    // zero and empty.
    if (all.size() >= sizeof haul_.accepted) {
        std::memcpy(&haul_.accepted, all.data(), sizeof haul_.accepted);
        haul_.bytes = all.substr(sizeof haul_.accepted);
    }
    if (result_ >= 0) ::close(result_);
    result_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);  // only when it did not end by itself
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return haul_;
}

}  // namespace velor::test
