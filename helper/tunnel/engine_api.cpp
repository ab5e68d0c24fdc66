// The plain HTTP client of the engine's local API on loopback.
#include "common/errors.h"
#include "common/text.h"
#include "helper/net/http.h"
#include "helper/tunnel/engine.h"

namespace velor {

namespace {

// What went wrong on the way, in the words this call has always given after
// the request's address: the transport's reason alone, "EOF" or "partial
// message" for a reply that ended early, the parser's own text for one it
// could not read.
std::string reason(const Error& e) {
    constexpr std::string_view kMalformed = "malformed HTTP response: ";
    if (isTimeout(e)) return kIOTimeout;
    if (e.message == kUnexpectedEOF) return "partial message";
    if (startsWith(e.message, kMalformed)) return e.message.substr(kMalformed.size());
    if (e.code != 0) return errnoText(e.code);
    return e.message;
}

}  // namespace

Result<int> engineAPI(const std::string& method, int port, const std::string& target, const std::string& body,
                      const std::string& secret, const engineHolder& engine, std::chrono::milliseconds timeout) {
    const std::string where = method + " http://127.0.0.1:" + std::to_string(port) + target;
    // One deadline for the whole exchange; the body is not needed, only the status.
    const callContext ctx = callContext{}.within(timeout);
    if (Status st = ctx.err(); !st) return fail(where + ": " + reason(st.error()));
    auto conn = dialTCP("127.0.0.1", port, ctx);
    if (!conn) return fail(where + ": " + reason(conn.error()));
    // The request carries the secret: nothing goes out before the other end is the engine's.
    if (Status st = vouchEngineConnection(conn->fd(), port, engine); !st) return fail(st.error());
    httpClientOptions o;
    o.dial = dialed(std::move(*conn));
    httpRequest req;
    req.method = method;
    req.scheme = "http";
    req.host = "127.0.0.1:" + std::to_string(port);
    req.target = target;
    req.headers = {{"Authorization", "Bearer " + secret}, {"Connection", "close"}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    req.maxHeader = 8 * 1024;  // the engine's header has always had to fit in 8 KiB
    auto x = httpClient(std::move(o)).send(ctx, req);
    Status read = x ? x->reply->readHeader() : Status(fail(x.error()));
    if (x) x->stream->conn().shutdownBoth();
    if (!read) return fail(where + ": " + reason(read.error()));
    return x->reply->status();
}

}  // namespace velor
