// Plain sockets with a deadline for the user helper's loops: the probe through
// the engine's SOCKS5 entry, the direct probe, the traffic stream and the speed
// check. Every wait is a poll() bounded by the time left to the deadline on the
// process clock, so no call blocks past it, and errors read as the rest of the
// system expects ("connection refused", "i/o timeout", "EOF").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace velor {

// A connected TCP socket; closed when destroyed.
class netConn {
public:
    netConn() = default;
    explicit netConn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
    ~netConn();
    netConn(netConn&& o) noexcept;
    netConn& operator=(netConn&& o) noexcept;
    netConn(const netConn&) = delete;
    netConn& operator=(const netConn&) = delete;

    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }
    void setDeadline(MonoTime d) { deadline_ = d; }
    MonoTime deadline() const { return deadline_; }

    Status writeAll(std::string_view bytes);
    // Exactly n bytes: "EOF" when the stream ends before the first, "unexpected EOF" after.
    Status readFull(char* buf, size_t n);
    // Up to n bytes as they come; 0 at the end of the stream.
    Result<size_t> readSome(char* buf, size_t n);
    // Waits until the socket can be read or written (for TLS over this socket).
    Status waitReadable();
    Status waitWritable();
    // Wakes any waiter at once (from another thread): reads end as at the end of the stream.
    void shutdownBoth();

private:
    Status waitFor(short events, const char* op);
    int fd_ = -1;
    std::string peer_;  // "127.0.0.1:1080", for error texts
    MonoTime deadline_ = MonoTime::max();
};

// Connects to host:port (an IPv4 or IPv6 literal) within the deadline.
Result<netConn> dialTCP(const std::string& host, int port, MonoTime deadline);

// The SOCKS5 exchange with user name and password and a CONNECT to a name.
// Errors: "канал не отвечает" (method refused), "ядро не приняло пароль",
// "канал отказал: код %d", "неизвестный вид адреса", or the transport's error.
Status socksConnect(netConn& c, const std::string& user, const std::string& password, const std::string& host,
                    int port);

// One line up to and without its line feed, read through a buffer of at most max
// bytes; the transport's error, "EOF" when the stream ends first.
Result<std::string> readLine(netConn& c, size_t max);

}  // namespace velor
