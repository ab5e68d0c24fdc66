// The application's client of the user helper's control socket. Each request
// is one HTTP/1.0 exchange on a fresh connection: the whole request is
// written, the reply read until the user helper closes the connection, and
// the bytes split into a status code and a body. Every failure (no socket,
// nobody listening, a write or read that fails or waits too long, a reply
// without a head) is an absent reply; HTTP error statuses are replies.
//
// The reply is parsed by this client's own rules, not a general HTTP
// client's: the status is the second blank-separated piece of the head, so a
// status line must have a blank after its code; Content-Length is not used,
// no transfer coding is undone.
//
// Bounds beyond the per-call timeouts: the whole exchange ends at its timeout
// (what has arrived by then is parsed), a reply may be at most
// kMaxHelperReplyBytes long, and a request whose method or header name is not
// an HTTP token, or whose target or header value holds a control byte, is
// refused before connecting, as no reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velor::app {

// Replies longer than this are dropped as no reply. The largest the user
// helper sends are the cabinet's and the export's JSON.
inline constexpr size_t kMaxHelperReplyBytes = 16 * 1024 * 1024;

struct HelperReply {
    int64_t status = 0;  // the HTTP status code
    std::string body;    // every byte after the blank line that ends the head, unchanged
    bool operator==(const HelperReply&) const = default;
};

// Extra header lines: name -> value, in no order the user helper depends on.
using HelperHeaders = std::map<std::string, std::string>;

struct HelperRequest {
    std::string method;   // "GET", "POST", "DELETE", sent unchanged
    std::string path;     // the request target, query included, sent unchanged
    double timeout = 20;  // seconds; whole seconds count (truncated), 0 means no limit
    std::string payload;  // the body, usually JSON text
    HelperHeaders headers;

    HelperRequest(std::string method_, std::string path_, double timeout_ = 20, std::string payload_ = {},
                  HelperHeaders headers_ = {})
        : method(std::move(method_)),
          path(std::move(path_)),
          timeout(timeout_),
          payload(std::move(payload_)),
          headers(std::move(headers_)) {}
};

using HelperDone = std::function<void(std::optional<HelperReply>)>;

class HelperSocket {
public:
    HelperSocket() = delete;

    // "<home>/Library/Application Support/Velor/control.sock" of the current
    // user, computed on first use and kept for the life of the process; empty
    // when the home folder cannot be found (every request then fails).
    static const std::string& path();

    // The blocking exchange on path(), on the calling thread.
    static std::optional<HelperReply> roundTrip(const HelperRequest& request);
    // Runs roundTrip on a thread of its own and returns at once; done is
    // called exactly once, on that thread (callers that touch interface state
    // hand the result to the main thread themselves). No retry, no cap on the
    // exchanges in flight: one that waits on a silent user helper never holds
    // up another.
    static void send(HelperRequest request, HelperDone done);

    // The same on an explicit socket path.
    static std::optional<HelperReply> roundTripAt(const std::string& socketPath, const HelperRequest& request);
    static void sendAt(std::string socketPath, HelperRequest request, HelperDone done);

    // Exchanges started by send that have not yet called done.
    static int inFlight();
    // Waits until none are in flight; false when limit passed first.
    static bool waitIdle(std::chrono::milliseconds limit);

    // The request's bytes, or nothing when it is refused (see above).
    static std::optional<std::string> requestBytes(const HelperRequest& request);
    // Splits received bytes into a reply, or nothing when they hold none.
    static std::optional<HelperReply> parseReply(std::string_view received);
};

}  // namespace velor::app
