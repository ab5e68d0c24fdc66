// Unix stream sockets for the application's local exchanges (the control
// socket and the instance channel): connection with the address rules both
// follow, and reads and writes bounded by a per-call wait and an overall
// deadline. Every descriptor is close-on-exec, so a child the application
// starts inherits none of them; writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace velor::app {

using SteadyClock = std::chrono::steady_clock;

// A socket path has at most this many bytes, on every platform the
// application runs on (the Mac's address holds 104 with the terminator).
inline constexpr size_t kMaxSocketPathBytes = 103;

// When an exchange must be over; `unbounded` waits for ever.
struct Deadline {
    SteadyClock::time_point at = SteadyClock::time_point::max();
    static Deadline after(std::chrono::milliseconds d) { return {SteadyClock::now() + d}; }
    static Deadline unbounded() { return {}; }
    bool passed() const { return SteadyClock::now() >= at; }
};

// A connected, blocking stream socket to path, or a closed one (errno set;
// ENAMETOOLONG for a path over kMaxSocketPathBytes, EINVAL for an empty one or
// one holding NUL, both checked before anything is created). A listener whose
// backlog is full is waited for at most timeoutSeconds (0: for ever), and the
// socket's send and receive timeouts are set to as many whole seconds.
Fd connectStream(const std::string& path, long timeoutSeconds);

// Writes every byte, each wait for room at most perCall (zero: no limit) and
// all before the deadline. False on any failure, including a peer that has
// gone away.
bool writeAll(int fd, std::string_view bytes, std::chrono::milliseconds perCall, Deadline deadline);

enum class ReadEnd {
    closed,    // the peer closed its side
    waited,    // a wait passed perCall or the deadline passed
    failed,    // a read error
    tooLarge,  // more than maxBytes arrived
};

struct ReadResult {
    std::string bytes;  // what arrived, up to maxBytes
    ReadEnd end = ReadEnd::closed;
};

// Reads until the peer closes, with the same bounds as writeAll.
ReadResult readAll(int fd, size_t maxBytes, std::chrono::milliseconds perCall, Deadline deadline);

}  // namespace velor::app
