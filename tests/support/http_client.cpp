/*
 * Sends raw HTTP requests over Unix or loopback TCP sockets and parses what comes back. The
 * connect functions return a descriptor that the caller owns and closes; sendAll and readReply
 * work on it, and unixRequest joins these steps for one request. readReply gathers bytes up to the
 * blank line, splits the head, then picks how the body ends from Content-Length, the status or the
 * end of the stream.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "tests/support/process.h"

namespace velor::test {

std::string HttpReply::header(const std::string& name) const {
    // tolower takes only unsigned char values or EOF, hence the inner cast for bytes above 127.
    auto low = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& [k, v] : headers)
        if (low(k) == low(name)) return v;
    return "";
}

int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        ::close(fd);
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// fd connected to 127.0.0.1:port; -1, fd closed, on failure.
int connectLoopback(int fd, uint16_t port) {
    // Takes over fd and lets -1 through, so callers can pass the result of socket() unchecked.
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One byte over a Unix socket with room for a descriptor beside it (SCM_RIGHTS).
struct DescriptorMessage {
    char byte = 1;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    DescriptorMessage() {
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

int connectTCP(uint16_t port) { return connectLoopback(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port); }

int connectTCPAs(unsigned uid, uint16_t port) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    if (child == 0) {
        // Only system calls here: the parent may have threads.
        if (!becomeUser(uid, uid)) ::_exit(3);
        // Created after the change of user, so the socket belongs to uid and stays so after the
        // handover. It is left unconnected: the parent connects it at the end.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) ::_exit(4);
        DescriptorMessage out;
        cmsghdr* c = CMSG_FIRSTHDR(&out.m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves: 20 against 24 bytes
        // on 64-bit Linux.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        ::_exit(::sendmsg(pair[1], &out.m, MSG_NOSIGNAL) == 1 ? 0 : 5);
    }
    ::close(pair[1]);
    DescriptorMessage in;
    // Stays -1 unless a descriptor really arrives. If the child exits without sending, the
    // parent's own copy of pair[1] is already closed, so recvmsg returns 0 at once instead of
    // leaving the poll to run its 10 seconds.
    int fd = -1;
    pollfd p{pair[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1 && ::recvmsg(pair[0], &in.m, MSG_CMSG_CLOEXEC) == 1) {
        cmsghdr* c = CMSG_FIRSTHDR(&in.m);
        if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    return connectLoopback(fd, port);
}

// send may take only part of the data, so off moves on until everything is out; empty data
// succeeds without a call. MSG_NOSIGNAL turns a closed peer into a false result instead of a
// SIGPIPE that would end the test program.
bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Reads more bytes into buf; 0 at the end of the stream, -1 on error or timeout.
int readMore(int fd, std::string& buf, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0) return -1;
    buf.append(tmp, static_cast<size_t>(n));
    return static_cast<int>(n);
}

}  // namespace

std::optional<HttpReply> readReply(int fd, int timeoutMs) {
    std::string buf;
    size_t end;
    // The blank line may arrive split across reads, so the whole buffer is searched again after
    // each one.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = readMore(fd, buf, timeoutMs);
        if (n <= 0) return std::nullopt;
    }
    HttpReply r;
    std::string head = buf.substr(0, end);
    // Body bytes that came along with the head; the body loops below append to them.
    std::string rest = buf.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    auto sp = r.statusLine.find(' ');
    if (sp == std::string::npos) return std::nullopt;
    // In "HTTP/1.1 404 Not Found" the space is at index 8, so parsing starts at 9 and stops after
    // 404.
    r.status = std::atoi(r.statusLine.c_str() + sp + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last header has no line end of its own, since that was cut off with the blank line.
        // It runs to the end of head, and pos then lands beyond it and ends the loop.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            r.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
    }
    std::string cl = r.header("Content-Length");
    if (!cl.empty()) {
        size_t want = std::stoul(cl);
        // Only the missing part is awaited: with a length of 10 and 4 bytes at hand, 6 more are
        // needed. A stream that ends earlier gives no reply at all, and bytes past the length are
        // dropped.
        while (rest.size() < want) {
            int n = readMore(fd, rest, timeoutMs);
            if (n <= 0) return std::nullopt;
        }
        r.body = rest.substr(0, want);
    } else if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
        r.body.clear();
    } else {
        // With no length given, the end of the stream ends the body, so the connection is known to
        // be closed.
        for (;;) {
            int n = readMore(fd, rest, timeoutMs);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
        }
        r.body = rest;
        r.closed = true;
    }
    if (!r.closed) {
        // Closed right after the reply, or kept open?
        pollfd p{fd, POLLIN, 0};
        // Waits up to 200 ms for the server's close. Silence, or a further byte, counts as still
        // open, and the peek leaves that byte unread.
        if (::poll(&p, 1, 200) > 0) {
            char c;
            r.closed = ::recv(fd, &c, 1, MSG_PEEK) == 0;
        }
    }
    return r;
}

std::optional<HttpReply> unixRequest(const std::string& socketPath, const std::string& method,
                                     const std::string& target, const std::string& body,
                                     const std::string& extraHeaders) {
    int fd = connectUnix(socketPath);
    if (fd < 0) return std::nullopt;
    // extraHeaders goes in right before the blank line, so each header in it must end with its own
    // \r\n.
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
    std::optional<HttpReply> r;
    if (sendAll(fd, req)) r = readReply(fd, 120000);
    ::close(fd);
    return r;
}

}  // namespace velor::test
