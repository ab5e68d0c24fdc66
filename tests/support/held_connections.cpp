/*
 * Forks a child that opens many connections to a server as another user and holds them. Two pipes
 * tie it to the parent: the child first reports how many connects succeeded, then answers each
 * byte on the ask pipe with the number of connections the server has closed. Between questions it
 * goes on sending the bytes still unsent. The parent reads exactly one answer per question, which
 * keeps the two in step.
 */
#include "tests/support/held_connections.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/patience.h"
#include "tests/support/process.h"

namespace velor::test {

namespace {

long long monoMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Collects exactly n bytes, since one read may return fewer. End of stream before that is a
// failure, which is how the parent notices that the child has died.
bool readFull(int fd, void* into, size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A TCP connect under way has completed, before the moment giveUp.
bool connectedBy(int fd, long long giveUp) {
    for (;;) {
        // Recomputed on each pass, so a poll broken by a signal does not extend the deadline.
        long long left = giveUp - monoMs();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A socket also turns writable when its connect fails; only SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
}

// What start hands to the child. The pointers refer to objects in start's frame, which the child
// sees through its own copy of the memory after the fork, so nothing it writes there reaches the
// parent.
struct ChildPlan {
    uid_t uid;
    sockaddr_storage addr;
    socklen_t addrLen;
    const char* bytes;
    size_t len;
    long long connectLimitMs;
    int receiveBuffer;  // SO_RCVBUF before the connect, when above zero
    std::vector<pollfd>* fds;     // sized before the fork: the child allocates nothing
    std::vector<size_t>* sent;
    int ask, answer;
};

// Only system calls: the parent may be threaded.
[[noreturn]] void holdChild(const ChildPlan& p) {
    size_t count = p.fds->size();
    // The descriptors the parent had open (among them the server's own end of
    // earlier connections) are not the flood's: they would count against its
    // limit and keep those connections open after the server closed them.
    const unsigned lo = static_cast<unsigned>(std::min(p.ask, p.answer));
    // The two pipe ends split the descriptors from 3 up into three ranges to close. With ends 5
    // and 8 these are 3 to 4, 6 to 7, and 9 upwards; 0 to 2 stay open.
    const unsigned hi = static_cast<unsigned>(std::max(p.ask, p.answer));
    if (lo > 3) ::close_range(3, lo - 1, 0);
    if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0u, 0);
    // The extra 64 leave room for the standard streams and the pipe ends: 1000 connections get a
    // limit of 1064.
    rlimit lim{count + 64, count + 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);  // before the user id is given up
    // Exiting closes the answer pipe, so start reads end of stream and reports no connections.
    if (p.uid != 0 && !becomeUser(p.uid, p.uid)) ::_exit(3);
    pollfd* fds = p.fds->data();
    size_t* sent = p.sent->data();
    // One deadline for all the connects together, not one for each.
    const long long giveUp = monoMs() + p.connectLimitMs;
    size_t connected = 0;
    for (size_t i = 0; i < count; ++i) {
        // -1 marks a slot without a connection. poll ignores negative descriptors and the loops
        // below skip them, so a failed connect needs no other bookkeeping.
        fds[i].fd = -1;
        if (monoMs() >= giveUp) continue;
        // Non-blocking, so that a slow connect can be waited for with the deadline in connectedBy.
        int fd = ::socket(p.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (p.receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &p.receiveBuffer, sizeof p.receiveBuffer);
        for (;;) {
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&p.addr), p.addrLen) == 0 ||
                (errno == EINPROGRESS && connectedBy(fd, giveUp))) {
                fds[i].fd = fd;
                ++connected;
                break;
            }
            // A full backlog: the server has not caught up yet.
            if ((errno == EAGAIN || errno == EINTR) && monoMs() < giveUp) {
                ::usleep(500);
                continue;
            }
            ::close(fd);
            break;
        }
    }
    (void)!::write(p.answer, &connected, sizeof connected);
    // From here the child alternates between pushing unsent bytes and waiting for a question,
    // until the ask pipe ends.
    for (;;) {
        for (size_t i = 0; i < count; ++i) {
            // sent[i] is the offset into the common bytes for connection i. When the socket buffer
            // is full the loop breaks and the next round resumes at that offset: with 10 bytes of
            // which 4 went out, it sends from byte 4.
            while (fds[i].fd >= 0 && sent[i] < p.len) {
                ssize_t n = ::send(fds[i].fd, p.bytes + sent[i], p.len - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) sent[i] = p.len;  // closed on us: stop pushing
                if (n <= 0) break;
                sent[i] += static_cast<size_t>(n);
            }
        }
        pollfd ctl{p.ask, POLLIN, 0};
        // The 20 ms wait also sets the pace at which unfinished sends are tried again.
        if (::poll(&ctl, 1, 20) <= 0) continue;
        char cmd;
        // End of stream means that no write end is left, so the child does not outlive its owner.
        if (::read(p.ask, &cmd, 1) != 1) ::_exit(0);
        for (size_t i = 0; i < count; ++i) {
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        ::poll(fds, count, 0);
        // Counted afresh for each question, so the answer is a total and not the change since the
        // last one.
        size_t closed = 0;
        char c;
        for (size_t i = 0; i < count; ++i) {
            if (fds[i].fd < 0) continue;
            short r = fds[i].revents;
            // Readable can mean data or end of stream. The peek returns 0 only for the end, and
            // leaves data in the socket.
            if ((r & (POLLHUP | POLLERR)) || ((r & POLLIN) && ::recv(fds[i].fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0))
                ++closed;
        }
        (void)!::write(p.answer, &closed, sizeof closed);
    }
}

}  // namespace

HeldConnections::HeldConnections(uid_t uid, const std::string& path, size_t count, std::string bytes,
                                 std::chrono::milliseconds connectLimit) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating null: with Linux's 108 bytes, 107 is the longest
    // that fits. A longer one leaves the object without a child and with connected() at 0.
    if (path.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    start(uid, &a, sizeof a, count, bytes, connectLimit);
}

HeldConnections::HeldConnections(uid_t uid, uint16_t port, size_t count, std::string bytes,
                                 std::chrono::milliseconds connectLimit, int receiveBuffer) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    start(uid, &a, sizeof a, count, bytes, connectLimit, receiveBuffer);
}

void HeldConnections::start(uid_t uid, const void* addr, unsigned addrLen, size_t count, const std::string& bytes,
                            std::chrono::milliseconds connectLimit, int receiveBuffer) {
    ChildPlan plan{};
    plan.uid = uid;
    std::memcpy(&plan.addr, addr, addrLen);
    plan.addrLen = static_cast<socklen_t>(addrLen);
    plan.bytes = bytes.data();
    plan.len = bytes.size();
    plan.connectLimitMs = connectLimit.count();
    plan.receiveBuffer = receiveBuffer;
    // Both vectors get their full size before the fork, because the child must not allocate.
    std::vector<pollfd> fds(count);
    std::vector<size_t> sent(count, 0);
    plan.fds = &fds;
    plan.sent = &sent;
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of programs the test starts later; the child here only
    // forks, so it keeps them.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    plan.ask = toChild[0];
    plan.answer = fromChild[1];
    pid_ = ::fork();
    // holdChild does not return, so everything below runs in the parent alone. The parent then
    // closes its copies of the child's ends; with the answer pipe's write end still open here, the
    // read below would never see the child's death.
    if (pid_ == 0) holdChild(plan);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ask_ = toChild[1];
    answer_ = fromChild[0];
    // Blocks until the child has gone through all its connects, so connected() is final when the
    // constructor returns.
    if (pid_ < 0 || !readFull(answer_, &connected_, sizeof connected_)) connected_ = 0;
}

HeldConnections::~HeldConnections() {
    if (ask_ >= 0) ::close(ask_);
    if (answer_ >= 0) ::close(answer_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

size_t HeldConnections::closedByServer() {
    size_t closed = 0;
    char q = 'q';
    // 0 also stands for a child that is absent or gone.
    if (ask_ < 0 || ::write(ask_, &q, 1) != 1 || !readFull(answer_, &closed, sizeof closed)) return 0;
    return closed;
}

size_t HeldConnections::waitClosed(size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + patient(limit);
    // Asks once before looking at the clock, so even a zero limit gives a real count. After a
    // timeout the result is below n.
    size_t closed = closedByServer();
    while (closed < n && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        closed = closedByServer();
    }
    return closed;
}

}  // namespace velor::test
