/*
 * Listens on a TCP or Unix stream socket and runs a handler thread for each accepted connection,
 * with blocking socket helpers for those handlers. Both constructors end in startAccepting() once
 * the socket listens; when setup fails they return early and ok() stays false. The acceptor adds
 * each connection to open_ and its worker takes it out again, both under mu_, so that the
 * destructor can shut down the ones still in use and then join every thread.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velor::test {

LoopbackServer::LoopbackServer(std::function<void(int)> handler, int port, const char* address)
    : handler_(std::move(handler)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    // With port 0 the kernel has picked the number during bind, so it is read back from the
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    startAccepting(fd);
}

LoopbackServer::LoopbackServer(std::function<void(int)> handler, UnixPath path) : handler_(std::move(handler)) {
    sockaddr_un a{};
    // The path must leave room for the closing zero byte that the zeroed struct supplies: with
    // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (path.path.size() >= sizeof a.sun_path) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    a.sun_family = AF_UNIX;
    // bind fails when the name already exists, even if it is a socket nobody listens on any more.
    std::memcpy(a.sun_path, path.path.data(), path.path.size());
    ::unlink(path.path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    // Set only once listening, because the destructor removes whatever unixPath_ names.
    unixPath_ = path.path;
    startAccepting(fd);
}

void LoopbackServer::startAccepting(int fd) {
    // Must be set before the thread starts, since acceptLoop() reads it without a lock.
    listenFd_ = fd;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    // After this join nothing adds to open_ or workers_, so the steps below see every connection
    // there will be.
    if (acceptor_.joinable()) acceptor_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    {
        std::lock_guard lk(mu_);
        // Wakes handlers blocked in recv or send. A worker takes its descriptor out of open_
        // before closing it, so under the lock no number here can already belong to another file.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, which each worker still needs to leave open_.
    for (auto& t : workers_) t.join();
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

void LoopbackServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The timeout makes the loop look at stopping_ at least about every 100 ms, even with no
        // connection coming in.
        int n = ::poll(&p, 1, 100);
        if (n <= 0) continue;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (stopping_) {
            ::close(c);
            break;
        }
        ++accepted_;
        std::lock_guard lk(mu_);
        open_.insert(c);
        workers_.emplace_back([this, c] {
            handler_(c);
            {
                std::lock_guard lk2(mu_);
                open_.erase(c);
            }
            ::close(c);
        });
    }
}

bool sendBytes(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool recvBytes(int fd, std::string& out, size_t n) {
    out.clear();
    while (out.size() < n) {
        char buf[4096];
        // Never asks for more than is still missing, so later bytes stay in the socket: n = 5000
        // asks for at most 4096, then for the rest.
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = ::recv(fd, buf, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

bool recvHttpHeader(int fd, std::string& out) {
    out.clear();
    char ch;
    // One byte at a time, so that a body after the header is left for the next read; a header
    // without its end within 65536 bytes gives false.
    while (out.size() < 65536) {
        ssize_t got = ::recv(fd, &ch, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += ch;
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

void spliceSockets(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
        int n = ::poll(p, 2, 200);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::recv(p[i].fd, buf, sizeof buf, 0);
            // End or error on one side: the other is told by a half-close, and copying stops in
            // both directions. The caller still owns both sockets.
            if (got <= 0) {
                ::shutdown(p[1 - i].fd, SHUT_WR);
                return;
            }
            if (!sendBytes(p[1 - i].fd, std::string(buf, static_cast<size_t>(got)))) return;
        }
    }
}

int dialLoopbackPort(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velor::test
