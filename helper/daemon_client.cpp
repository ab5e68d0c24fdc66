/*
 * Sends a command to the system service over its Unix socket and waits for the reply, one
 * connection for each exchange. The user helper's entry point first asks for the service's status
 * and sends the real command only if the protocol versions match. An exchange connects, checks who
 * is at the other end, writes the command, then collects bytes until the scanner sees a complete
 * object. Transport failures, malformed replies and refusals by the service all reach the caller
 * as errors.
 */
#include "helper/daemon_client.h"

#include <algorithm>

#include "common/clock.h"
#include "common/errors.h"
#include "common/local_socket.h"
#include "common/text.h"
#include "helper/app.h"
#include "helper/net/conn.h"
#include "helper/paths.h"
#include "platform/platform.h"

namespace velor {

namespace {

constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;

// The command socket's replies come in slices short enough that a clock moved
// by hand is noticed within a tenth of a second.
constexpr std::chrono::milliseconds kPollSlice{100};

// The stream's own deadline error reads as the service's callers have always
// matched it: the bare "i/o timeout".
Error exchangeError(const Error& e) { return isTimeout(e) ? Error(kIOTimeout) : e; }

// The listener's backlog may be full: tried again until deadline.
Result<int> connectUnix(const std::string& path, MonoTime deadline) {
    // Whatever the cause, a failed connection reads as a service that is not installed. On success
    // release hands the descriptor to the caller.
    LocalSocket c = connectLocal(path, deadline);
    if (!c) return fail("помощник не установлен");
    return c.fd.release();
}

}  // namespace

std::string daemonSocketPath() { return platform::hostPath(kCommandSocket); }

Result<Reply> daemonExchange(const std::string& socketPath, const Command& cmd, std::chrono::milliseconds timeout) {
    const MonoTime start = steadyNow();
    // A 90-second call gives connecting 2 seconds; a 500 ms call gives it the full 500 ms.
    auto connectLimit = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(2));
    auto fd = connectUnix(socketPath, start + connectLimit);
    if (!fd) return fd.error();
    netConn sock(*fd, socketPath, "unix");
    sock.setDeadline(steadyNow() + timeout);
    sock.setPollSlice(kPollSlice);

    // Must come before the write, as the command may carry secrets. A peer whose user id cannot be
    // read is refused like one that is not root.
    if (cmd.Op != "status") {
        auto peer = platform::peerUID(sock.fd());
        if (!peer || *peer != 0) return fail("системный помощник не подтверждён: сокет открыт не root");
    }

    if (Status st = sock.writeAll(encodeCommand(cmd)); !st) return fail(exchangeError(st.error()));

    std::string buf;
    JSONObjectScanner scanner;
    char chunk[16384];
    for (;;) {
        auto n = sock.readSome(chunk, sizeof chunk);
        if (!n) return fail(exchangeError(n.error()));
        // The service closed the connection before the object was complete; the error tells a
        // reply that never began from one that was cut off.
        if (*n == 0) return fail(blank(buf) ? kEOF : kUnexpectedEOF);
        std::string_view fresh(chunk, *n);
        buf.append(fresh);
        auto step = scanner.feed(fresh);
        if (step == JSONObjectScanner::Step::bad)
            return fail(scanner.tooDeep() ? "the service's reply is nested too deep"
                                          : "invalid character in the service's reply");
        if (step == JSONObjectScanner::Step::done) break;
        // Tested after done, so a reply that completes in the very chunk that crosses the limit is
        // still accepted.
        if (buf.size() > kMaxReplyBytes) return fail("the service's reply is too long");
    }
    // The buffer holds every byte the scanner was fed, so its end is an index into it. The line
    // feed and whatever else follows the object are not decoded.
    auto reply = decodeReply(std::string_view(buf.data(), scanner.end()));
    if (!reply) return reply.error();
    if (!reply->OK) return fail(reply->Error);
    return reply;
}

Result<Reply> daemonCallTimeout(const Command& cmd, std::chrono::milliseconds timeout) {
    return daemonExchange(daemonSocketPath(), cmd, timeout);
}

Result<Reply> daemonCall(const Command& cmd) { return daemonCallTimeout(cmd, std::chrono::seconds(90)); }

// Both calls take the same route, daemonRPC when it is set and the socket otherwise. The status is
// asked anew before each command, so a service replaced between two commands is noticed.
Result<Reply> daemonCommand(UserApp& app, const Command& cmd) {
    auto call = [&](const Command& c) { return app.daemonRPC ? app.daemonRPC(c) : daemonCall(c); };
    if (cmd.Op != "status") {
        Command status;
        status.Op = "status";
        auto st = call(status);
        if (!st) return st.error();
        // The versions are compared as text for equality, so a newer service is refused just like
        // an older one.
        if (st->Version != kProtocolVersion) return fail("обновите системный помощник перед управлением соединением");
    }
    return call(cmd);
}

}  // namespace velor
