// The one HTTP/1.1 client of helper, over the sockets of conn.h and the TLS of
// tls.h: one request per connection (Connection: close), bodies framed by
// Content-Length, chunked or by the end of the stream, a cap on what is read,
// deadlines on the process clock, redirects refused where the caller says so,
// and a dialer through which the caller decides where a request may go: the
// address itself (dialHost), an engine's vouched port or its SOCKS5 entry
// (helper/tunnel/engine_dial.h). The exchanges of the loops and of the engine's
// local API, which read a reply their own way, are written and read by it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call_context.h"
#include "common/result.h"
#include "helper/net/conn.h"
#include "helper/net/tls.h"

namespace velor {

// A request exactly as it will be written. The client checks it and refuses
// what would change the request's shape; it never rewrites a target or a value.
struct httpRequest {
    std::string method = "GET";
    std::string scheme = "https";  // "https" or "http"
    std::string host;              // "127.0.0.1:40482": what is dialled and sent as Host
    std::string target = "/";      // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // after Host, in this order
    std::string body;              // sent with its Content-Length
    size_t maxBody = 1 << 20;      // at most this much of the reply's body is read
    size_t maxHeader = 64 * 1024;  // a reply's header past this much is refused
    // "Connection: close" ends the header unless headers place it themselves
    // (the only Connection header they may carry); false: none at all, for a
    // stream the server ends when it will.
    bool sayClose = true;
};

struct httpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;        // at most the request's maxBody bytes
    bool truncated = false;  // the body went on past maxBody
    // The first value of a header (names compare without case); "" when absent.
    std::string header(std::string_view name) const;
};

// The target: "/" followed by visible ASCII only (no control byte, space or
// byte above 0x7e), as a request line must carry it.
bool validRequestTarget(std::string_view target);
// A header name: one or more token characters.
bool validHeaderName(std::string_view name);
// A header value: no CR, LF or NUL, so it can neither end the header nor add one.
bool validHeaderValue(std::string_view value);
// "x-pair-secret" -> "X-Pair-Secret": upper case after the start and every "-".
std::string canonicalHeaderKey(std::string_view name);

// The request's bytes; an error (and nothing to send) when the method, target,
// a header name or value is unfit, or a header names the request's framing
// (Host, Content-Length, Transfer-Encoding, Connection other than "close").
Result<std::string> encodeRequest(const httpRequest& req);

// Reads up to n bytes into buf; 0 at the end of the stream.
using byteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// An HTTP/1.1 response read from a byte source: the header first, then the body
// as it arrives (fixed length, chunked or up to the end of the stream). The
// header may be at most headerLimit bytes; the body is not limited here.
class httpResponseReader {
public:
    explicit httpResponseReader(byteSource src, size_t headerLimit = 64 * 1024);
    ~httpResponseReader();
    httpResponseReader(const httpResponseReader&) = delete;
    httpResponseReader& operator=(const httpResponseReader&) = delete;

    Status readHeader();
    // The status line alone, without its line end, for a probe that judges a
    // reply by it and reads no further: at most max bytes, "EOF" when the
    // stream ends before a line feed. Nothing is taken off: readHeader may follow.
    Result<std::string> readStatusLine(size_t max);
    // Whether a status line carries code after a space ("HTTP/1.1 204 No Content", "204").
    static bool statusLineCarries(std::string_view line, std::string_view code);
    int status() const;
    std::vector<std::pair<std::string, std::string>> headers() const;
    std::string header(std::string_view name) const;
    // Up to n bytes of the body; 0 at its end.
    Result<size_t> readBody(char* buf, size_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A response whose body is read as it arrives (the account-event stream).
class httpStream {
public:
    virtual ~httpStream() = default;
    virtual int status() const = 0;
    virtual std::string header(std::string_view name) const = 0;
    // Up to n bytes of the body, 0 at its end; each read waits at most the
    // stream's read timeout.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    // Ends the exchange at once; a read waiting in another thread returns.
    virtual void close() = 0;
};

struct streamLimits {
    std::chrono::milliseconds header{10000};  // from the request written to the response's header
    std::chrono::milliseconds read{65000};    // each read of the body
};

// What carries a request to a server and its reply back. The direct client is
// httpClient; a client whose calls another process makes implements the same.
class roundTripper {
public:
    virtual ~roundTripper() = default;
    virtual Result<httpReply> roundTrip(const callContext& ctx, const httpRequest& req) = 0;
    virtual Result<std::unique_ptr<httpStream>> openStream(const callContext& ctx, const httpRequest& req,
                                                           const streamLimits& limits);
    // Connections are never kept, so there is nothing idle to close; a client
    // that keeps some closes them here.
    virtual void closeIdleConnections() {}
};

// Opens the connection of a request (to req.host, a caller's guard first); its
// error is the request's.
using httpDialer = std::function<Result<netConn>(const callContext&, const httpRequest&)>;

// One request written and nothing of its reply read yet: the stream it went
// over and the reader of the reply.
struct httpExchange {
    std::unique_ptr<byteStream> stream;
    std::unique_ptr<httpResponseReader> reply;
};

struct httpClientOptions {
    // dialHost when not set.
    httpDialer dial;
    // For "https": the TLS settings of every connection.
    std::optional<tlsConfig> tls;
    // Each round trip from dial to the last byte of the body; 0: no limit of its own.
    std::chrono::milliseconds timeout{0};
    // When not empty: a 301, 302, 303, 307 or 308 reply with a Location fails
    // with this text before its body is read.
    std::string redirectRefused;
};

class httpClient : public roundTripper {
public:
    explicit httpClient(httpClientOptions o);
    Result<httpReply> roundTrip(const callContext& ctx, const httpRequest& req) override;
    Result<std::unique_ptr<httpStream>> openStream(const callContext& ctx, const httpRequest& req,
                                                   const streamLimits& limits) override;
    // Dials, shakes hands and writes the request, the connection bounded by ctx
    // and, when limit is not 0, by limit from the dial on; it keeps that
    // deadline until the caller sets another. The reply is the caller's to
    // read, and the errors are the transport's as they came: neither the
    // client's timeout nor its redirect refusal applies.
    Result<httpExchange> send(const callContext& ctx, const httpRequest& req,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    const httpClientOptions& options() const { return o_; }

private:
    httpClientOptions o_;
};

// Dials req.host ("ip:port") directly.
Result<netConn> dialHost(const callContext& ctx, const httpRequest& req);
// Hands over c, a connection its caller opened before the client was set up;
// a second dial fails.
httpDialer dialed(netConn c);

}  // namespace velor
