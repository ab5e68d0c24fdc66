#include "app/client/helper_socket.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/platform/state_folder.h"
#include "app/platform/unix_stream.h"
#include "common/text.h"

namespace velor::app {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// Far beyond any caller's constant, and within what a time value holds.
constexpr double kMaxTimeoutSeconds = 86400.0 * 365;

bool tokenChar(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!tokenChar(c)) return false;
    return true;
}

// A CR, LF or NUL would end the line early and start another header or a
// second request; every other control byte is refused with them.
bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

long wholeSeconds(double timeout) {
    if (!std::isfinite(timeout) || timeout <= 0) return 0;
    return static_cast<long>(std::trunc(std::min(timeout, kMaxTimeoutSeconds)));
}

// Exchanges in flight. Never destroyed: a detached exchange may still finish
// while the process runs its exit handlers.
struct InFlight {
    std::mutex mu;
    std::condition_variable idle;
    int count = 0;
};
InFlight& inFlightState() {
    static InFlight* s = new InFlight();
    return *s;
}

void finishOne() {
    auto& s = inFlightState();
    std::lock_guard lk(s.mu);
    if (--s.count == 0) s.idle.notify_all();
}

}  // namespace

const std::string& HelperSocket::path() {
    // Kept for the life of the process, also past exit handlers (see InFlight).
    static const std::string* p = [] {
        auto folder = stateFolder();
        return new std::string(folder ? *folder + "/control.sock" : "");
    }();
    return *p;
}

std::optional<std::string> HelperSocket::requestBytes(const HelperRequest& r) {
    if (!isToken(r.method) || hasControl(r.path)) return std::nullopt;
    for (const auto& [name, value] : r.headers)
        if (!isToken(name) || hasControl(value)) return std::nullopt;
    std::string out = r.method + " " + r.path + " HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(r.payload.size()) + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += r.payload;
    return out;
}

std::optional<HelperReply> HelperSocket::parseReply(std::string_view received) {
    size_t end = received.find(kHeadEnd);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view head = received.substr(0, end);
    if (!validUTF8(head)) return std::nullopt;
    // Split at single blanks, dropping empty pieces, without splitting lines:
    // the code must be followed by a blank, as a reason phrase gives it.
    std::string_view second;
    int pieces = 0;
    for (size_t i = 0; i < head.size() && pieces < 2;) {
        size_t blank = head.find(' ', i);
        size_t stop = blank == std::string_view::npos ? head.size() : blank;
        if (stop > i) {
            if (++pieces == 2) second = head.substr(i, stop - i);
        }
        i = stop + 1;
    }
    if (pieces < 2) return std::nullopt;
    auto status = parseSignedDecimal(second);
    if (!status) return std::nullopt;
    return HelperReply{*status, std::string(received.substr(end + kHeadEnd.size()))};
}

std::optional<HelperReply> HelperSocket::roundTripAt(const std::string& socketPath, const HelperRequest& request) {
    auto bytes = requestBytes(request);
    if (!bytes) return std::nullopt;
    long seconds = wholeSeconds(request.timeout);
    std::chrono::milliseconds perCall{seconds * 1000};
    Deadline deadline = seconds > 0 ? Deadline::after(perCall) : Deadline::unbounded();

    Fd fd = connectStream(socketPath, seconds);
    if (!fd.open()) return std::nullopt;
    if (!writeAll(fd.get(), *bytes, perCall, deadline)) return std::nullopt;
    // The end of the stream, a wait that ran out and a read error all end the
    // reading alike; what arrived is parsed.
    ReadResult got = readAll(fd.get(), kMaxHelperReplyBytes, perCall, deadline);
    fd.reset();
    if (got.end == ReadEnd::tooLarge) return std::nullopt;
    return parseReply(got.bytes);
}

std::optional<HelperReply> HelperSocket::roundTrip(const HelperRequest& request) {
    return roundTripAt(path(), request);
}

void HelperSocket::sendAt(std::string socketPath, HelperRequest request, HelperDone done) {
    auto& s = inFlightState();
    {
        std::lock_guard lk(s.mu);
        ++s.count;
    }
    auto work = [socketPath = std::move(socketPath), request = std::move(request), done]() {
        done(roundTripAt(socketPath, request));
        finishOne();
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the exchange cannot run, and done still hears so once.
        done(std::nullopt);
        finishOne();
    }
}

void HelperSocket::send(HelperRequest request, HelperDone done) { sendAt(path(), std::move(request), std::move(done)); }

int HelperSocket::inFlight() {
    auto& s = inFlightState();
    std::lock_guard lk(s.mu);
    return s.count;
}

bool HelperSocket::waitIdle(std::chrono::milliseconds limit) {
    auto& s = inFlightState();
    std::unique_lock lk(s.mu);
    return s.idle.wait_for(lk, limit, [&] { return s.count == 0; });
}

}  // namespace velor::app
