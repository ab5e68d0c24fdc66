// Plain sockets with a deadline, the ground every exchange of helper stands on:
// the loops' probes, the traffic stream and the speed check, the provider
// calls through a private engine, and both ends of the command socket. Every wait is a poll() bounded by the time
// left to the deadline on the process clock and cut short by a stop request,
// so no call blocks past either, and errors read as the rest of the system
// expects ("connection refused", "i/o timeout", "EOF").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/call_context.h"
#include "common/clock.h"
#include "common/result.h"

namespace velor {

// What an HTTP exchange runs over: a plain connection or TLS on one.
class byteStream {
public:
    virtual ~byteStream() = default;
    virtual Status writeAll(std::string_view bytes) = 0;
    // Up to n bytes as they come; 0 at the end of the stream.
    virtual Result<size_t> readSome(char* buf, size_t n) = 0;
    // The socket underneath, for deadlines and wake-ups.
    virtual class netConn& conn() = 0;
};

// A connected stream socket, TCP unless told otherwise; closed when destroyed.
class netConn : public byteStream {
public:
    netConn() = default;
    // network names the socket's kind in error texts ("read tcp 127.0.0.1:80: ...",
    // "write unix /var/run/velor.sock: ...").
    explicit netConn(int fd, std::string peer, std::string network = "tcp")
        : fd_(fd), peer_(std::move(peer)), network_(std::move(network)) {}
    ~netConn() override;
    netConn(netConn&& o) noexcept;
    netConn& operator=(netConn&& o) noexcept;
    netConn(const netConn&) = delete;
    netConn& operator=(const netConn&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    const std::string& peer() const { return peer_; }
    void setDeadline(MonoTime d) { deadline_ = d; }
    MonoTime deadline() const { return deadline_; }
    // A stop request ends every wait with ECANCELED ("... operation canceled").
    void setStop(std::stop_token stop) { stop_ = std::move(stop); }
    // The longest single poll() while the deadline is further away (250 ms
    // unless set): how soon a stop request or a clock moved by hand is seen.
    void setPollSlice(std::chrono::milliseconds slice) { slice_ = slice; }

    Status writeAll(std::string_view bytes) override;
    // Exactly n bytes: "EOF" when the stream ends before the first, "unexpected EOF" after.
    Status readFull(char* buf, size_t n);
    Result<size_t> readSome(char* buf, size_t n) override;
    netConn& conn() override { return *this; }
    // The timeout or cancellation error once the deadline has passed or a stop
    // was requested: reads of data already waiting check it too, so a stream
    // that never pauses still ends on time.
    Status live(const char* op) const;
    // Waits until the socket can be read or written (for TLS over this socket).
    Status waitReadable();
    Status waitWritable();
    // Wakes any waiter at once (from another thread): reads end as at the end of the stream.
    void shutdownBoth();
    void close();
    // Gives the descriptor back to the caller, who closes it; the stream is
    // left without one.
    int release() { return std::exchange(fd_, -1); }

private:
    Status waitFor(short events, const char* op);
    int fd_ = -1;
    std::string peer_;  // "127.0.0.1:1080", for error texts
    std::string network_ = "tcp";
    std::chrono::milliseconds slice_{250};
    MonoTime deadline_ = MonoTime::max();
    std::stop_token stop_;
};

// Connects to host:port (an IPv4 or IPv6 literal) within the deadline; a timeout
// has the code ETIMEDOUT.
Result<netConn> dialTCP(const std::string& host, int port, MonoTime deadline);
// Within ctx as well: a stop request ends the attempt with ECANCELED.
Result<netConn> dialTCP(const std::string& host, int port, const callContext& ctx);

}  // namespace velor
