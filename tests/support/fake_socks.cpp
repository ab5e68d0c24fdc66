/*
 * Plays the proxy's side of a SOCKS5 exchange, one call of serve per connection: greeting,
 * password check, CONNECT, then either a splice to a loopback port or a canned HTTP answer. A
 * failed read or send ends the exchange at that step. Target and request text are shared with the
 * test's thread under mu_, and the counters are atomic.
 */
#include "tests/support/fake_socks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velor::test {

FakeSocks::FakeSocks(FakeSocksOptions o) : o_(std::move(o)) {
    // Created after o_ is filled, because a connection can run serve, which reads the options, as
    // soon as the server listens.
    server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

std::string FakeSocks::lastTarget() {
    std::lock_guard lk(mu_);
    return lastTarget_;
}

std::string FakeSocks::lastRequest() {
    std::lock_guard lk(mu_);
    return lastRequest_;
}

void FakeSocks::serve(int fd) {
    std::string b;
    if (!recvBytes(fd, b, 2)) return;
    std::string methods;
    // The cast keeps counts above 127 positive where char is signed: 0x80 means 128 methods, not
    // -128.
    if (!recvBytes(fd, methods, static_cast<unsigned char>(b[1]))) return;
    if (!sendBytes(fd, o_.methodReply)) return;
    if (o_.methodReply != std::string("\x05\x02", 2)) return;
    std::string ulen, user, plen, pass;
    if (!recvBytes(fd, b, 1) || !recvBytes(fd, ulen, 1) || !recvBytes(fd, user, static_cast<unsigned char>(ulen[0])) ||
        !recvBytes(fd, plen, 1) || !recvBytes(fd, pass, static_cast<unsigned char>(plen[0])))
        return;
    if (user != o_.user || pass != o_.password) {
        ++authFailures_;
        sendBytes(fd, std::string("\x01\x01", 2));
        return;
    }
    if (!sendBytes(fd, std::string("\x01\x00", 2))) return;
    std::string head;
    if (!recvBytes(fd, head, 4)) return;
    std::string host;
    if (head[3] == 3) {
        std::string n;
        if (!recvBytes(fd, n, 1) || !recvBytes(fd, host, static_cast<unsigned char>(n[0]))) return;
    } else if (head[3] == 1) {
        std::string a;
        if (!recvBytes(fd, a, 4)) return;
        host = std::to_string(static_cast<unsigned char>(a[0])) + "." + std::to_string(static_cast<unsigned char>(a[1])) +
               "." + std::to_string(static_cast<unsigned char>(a[2])) + "." + std::to_string(static_cast<unsigned char>(a[3]));
    } else {
        return;
    }
    std::string p;
    if (!recvBytes(fd, p, 2)) return;
    // High byte first: 0x01 0xBB gives 443.
    int port = (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
    std::string target = host + ":" + std::to_string(port);
    {
        std::lock_guard lk(mu_);
        lastTarget_ = target;
    }
    // Counts refused requests too, and only after lastTarget_ is set, so a test that sees the new
    // count can read its target.
    ++connects_;
    std::string reply("\x05", 1);
    reply += static_cast<char>(o_.connectCode);
    reply += '\0';
    reply += static_cast<char>(o_.boundType);
    // Types 1, 4 and 3 carry port 0x0438 (1080); another type leaves the reply cut off after four
    // bytes.
    switch (o_.boundType) {
        case 1: reply += std::string("\x7f\x00\x00\x01\x04\x38", 6); break;
        case 4: reply += std::string(16, '\0') + std::string("\x04\x38", 2); break;
        case 3: reply += std::string("\x09localhost\x04\x38", 12); break;
        default: break;
    }
    if (!sendBytes(fd, reply) || o_.connectCode != 0) return;
    auto fwd = o_.forward.find(target);
    if (fwd != o_.forward.end()) {
        int up = dialLoopbackPort(fwd->second);
        if (up < 0) return;
        spliceSockets(fd, up);
        ::close(up);
        return;
    }
    std::string req;
    if (!recvHttpHeader(fd, req)) return;
    {
        std::lock_guard lk(mu_);
        lastRequest_ = req;
    }
    if (o_.silentAfterConnect) {
        // Holds the connection open until the client gives up.
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        return;
    }
    sendBytes(fd, o_.answer);
}

}  // namespace velor::test
