/*
 * Turns a request into HTTP/1.1 bytes, sends it over a freshly dialled connection and parses the
 * reply. A call checks and encodes the request before it dials, so an unfit one never opens a
 * socket. The dialled socket, wrapped in TLS for https, becomes the stream of an exchange, and the
 * response reader pulls its bytes from that stream. roundTrip collects the body up to a cap,
 * openStream hands it out read by read, and send stops once the request is written. The reader
 * needs its header read before status, headers or body are asked for.
 */
#include "helper/net/http.h"

#include <algorithm>
#include <limits>

#include <boost/beast/http.hpp>

#include "common/errors.h"
#include "common/text.h"

namespace velor {

namespace bhttp = boost::beast::http;

namespace {

// Size of one read from the source, and of the buffer roundTrip collects the body through.
constexpr size_t kChunk = 16 * 1024;

bool tokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case, so one range test covers both. No byte
    // outside the letters lands in that range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Headers the client writes itself: a caller's value would change the framing.
bool framingHeader(std::string_view name) {
    for (std::string_view f : {"host", "content-length", "transfer-encoding", "connection"})
        if (sameName(name, f)) return true;
    return false;
}

// Other 3xx codes, such as 304, are not treated as redirects.
bool redirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

std::string httpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return {};
}

bool validRequestTarget(std::string_view target) {
    if (target.empty() || target[0] != '/') return false;
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
    // refused, not as negative ones.
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!tokenChar(c)) return false;
    return true;
}

bool validHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
    // byte.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (auto& ch : out) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c + 32);
        upper = ch == '-';
    }
    return out;
}

Result<std::string> encodeRequest(const httpRequest& req) {
    // A method obeys the same token rule as a header name, so that check serves for both.
    if (!validHeaderName(req.method)) return fail("http: invalid method");
    if (!validRequestTarget(req.target)) return fail("http: invalid request target");
    // Prefixing "/" lets the target check test the host for spaces, control bytes and bytes
    // outside ASCII. An empty host needs its own test because "/" alone would pass.
    if (req.host.empty() || !validRequestTarget("/" + req.host)) return fail("http: invalid host");
    std::string out = req.method + " " + req.target + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
    bool closePlaced = false;
    for (const auto& [name, value] : req.headers) {
        // Where a caller places "Connection: close" it goes; no other value,
        // since the connection is never kept.
        bool close = sameName(name, "connection") && value == "close";
        // The value must be exactly "close" in lower case; "Close" or "keep-alive" fails here as a
        // header the client keeps to itself.
        if (!validHeaderName(name) || (framingHeader(name) && !close)) return fail("http: invalid header name");
        if (!validHeaderValue(value)) return fail("http: invalid header value for " + canonicalHeaderKey(name));
        out += canonicalHeaderKey(name) + ": " + value + "\r\n";
        // Remembered so that the header isn't written a second time below.
        closePlaced = closePlaced || close;
    }
    bool bodyless = req.method == "GET" || req.method == "HEAD" || req.method == "DELETE" || req.method == "OPTIONS";
    // A POST with an empty body still says "Content-Length: 0", so the server knows that none
    // follows. A GET without a body sends no length at all.
    if (!req.body.empty() || !bodyless) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    if (req.sayClose && !closePlaced) out += "Connection: close\r\n";
    out += "\r\n";
    out += req.body;
    return out;
}

// --- response reader ---

struct httpResponseReader::Impl {
    byteSource src;
    bhttp::response_parser<bhttp::buffer_body> p;
    // Bytes received from the source that the parser hasn't consumed yet.
    std::string in;
    bool eof = false;
    // Set when the waiting bytes aren't enough for the parser, so that fill() reads on although
    // the buffer isn't empty.
    bool needMore = false;

    // Reads more when nothing is waiting or the parser asked for more.
    Status fill() {
        // At most one source read happens per call, and none once the stream has ended. needMore
        // then stays set, which is how the callers notice that the leftover bytes can't be
        // completed.
        if (eof || (!in.empty() && !needMore)) return {};
        char chunk[kChunk];
        auto got = src(chunk, sizeof chunk);
        if (!got) return fail(got.error());
        if (*got == 0)
            eof = true;
        else
            in.append(chunk, *got);
        needMore = false;
        return {};
    }
};

httpResponseReader::httpResponseReader(byteSource src, size_t headerLimit) : impl_(std::make_unique<Impl>()) {
    impl_->src = std::move(src);
    // The parser takes a 32-bit limit, so a larger one is clamped and not cut down to its low
    // bits.
    impl_->p.header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max())));
    // No limit here: a stream may never end, and callers cap what they keep.
    // (An empty optional would compare below every length and refuse every body.)
    impl_->p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

httpResponseReader::~httpResponseReader() = default;

// Feeds the parser until the header is complete. Body bytes that arrived in the same read stay in
// the buffer for readBody. A stream that ends before its first byte gives kEOF, and one that ends
// later gives kUnexpectedEOF.
Status httpResponseReader::readHeader() {
    auto& m = *impl_;
    bool any = false;
    while (!m.p.is_header_done()) {
        if (Status st = m.fill(); !st) return st;
        // The stream ended with nothing left, or with bytes the parser cannot
        // finish a header from (lines ended by a bare LF never end one).
        if (m.eof && (m.in.empty() || m.needMore)) return fail(any ? kUnexpectedEOF : kEOF);
        any = true;
        boost::system::error_code ec;
        size_t used = m.p.put(boost::asio::buffer(m.in), ec);
        // Consumed bytes are dropped even when the parser wants more, since offering them again
        // would make it parse them twice.
        m.in.erase(0, used);
        if (ec == bhttp::error::need_more) {
            m.needMore = true;
            continue;
        }
        if (ec) return fail("malformed HTTP response: " + ec.message());
    }
    return {};
}

// Works on the raw buffer and leaves the parser untouched, which is why the header can still be
// read afterwards.
Result<std::string> httpResponseReader::readStatusLine(size_t max) {
    auto& m = *impl_;
    for (;;) {
        size_t lf = m.in.find('\n');
        if (lf != std::string::npos && lf < max) return m.in.substr(0, lf);
        // No line feed within the first max bytes: the caller gets exactly max bytes, so a peer
        // that never ends its line can't make the buffer grow without bound.
        if (m.in.size() >= max) return m.in.substr(0, max);
        if (m.eof) return fail(kEOF);
        // Without this flag fill() would see a non-empty buffer and return without reading, and
        // the loop would spin.
        m.needMore = true;
        if (Status st = m.fill(); !st) return fail(st.error());
    }
}

bool httpResponseReader::statusLineCarries(std::string_view line, std::string_view code) {
    return line.find(" " + std::string(code)) != std::string_view::npos;
}

int httpResponseReader::status() const { return static_cast<int>(impl_->p.get().result_int()); }

// Copies the fields out in order, and a repeated name keeps one entry for each occurrence.
std::vector<std::pair<std::string, std::string>> httpResponseReader::headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : impl_->p.get()) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

std::string httpResponseReader::header(std::string_view name) const {
    for (const auto& f : impl_->p.get())
        if (sameName(std::string_view(f.name_string().data(), f.name_string().size()), name))
            return std::string(f.value());
    return {};
}

// Loops until the parser yields body bytes or the message ends, because a read may hold nothing
// but chunk framing. That way 0 is returned for the end of the body alone.
Result<size_t> httpResponseReader::readBody(char* buf, size_t n) {
    auto& m = *impl_;
    for (;;) {
        if (m.p.is_done()) return size_t(0);
        if (Status st = m.fill(); !st) return fail(st.error());
        auto& body = m.p.get().body();
        // The parser writes straight into the caller's buffer and lowers body.size by what it
        // wrote. With n = 100 and 30 bytes written, size is 70 and 30 bytes were produced.
        body.data = buf;
        body.size = n;
        boost::system::error_code ec;
        // At the end of the stream with nothing the parser can still use.
        if (m.eof && (m.in.empty() || m.needMore)) {
            // The parser decides whether the end is legitimate: it is for a body that runs to the
            // end of the stream, but not for one shorter than its Content-Length or a chunked one
            // without its last chunk.
            m.p.put_eof(ec);
            if (ec) return fail(kUnexpectedEOF);
            return n - body.size;
        }
        size_t used = m.p.put(boost::asio::buffer(m.in), ec);
        m.in.erase(0, used);
        size_t produced = n - body.size;
        // A call that neither consumed nor produced anything counts as a request for more input
        // too, or the loop would offer the same bytes forever.
        m.needMore = ec == bhttp::error::need_more || (used == 0 && produced == 0);
        // Neither code is a failure: one asks for more input, the other says that the caller's
        // buffer is full.
        if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
        if (ec) return fail("malformed HTTP response: " + ec.message());
        if (produced > 0) return produced;
    }
}

// --- client ---

Result<std::unique_ptr<httpStream>> roundTripper::openStream(const callContext&, const httpRequest&,
                                                             const streamLimits&) {
    // A default for transports without streaming, which need to implement roundTrip alone.
    return fail("http: streaming not supported");
}

Result<netConn> dialHost(const callContext& ctx, const httpRequest& req) {
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080", and the brackets are then removed because dialTCP expects
    // the bare literal.
    auto colon = req.host.rfind(':');
    if (colon == std::string::npos) return fail("dial tcp " + req.host + ": missing port");
    std::string host = req.host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = 0;
    for (char c : req.host.substr(colon + 1)) {
        // Testing the value before each new digit keeps it at 655359 or below, so a long run of
        // digits can't overflow the int.
        if (c < '0' || c > '9' || port > 65535) return fail("dial tcp " + req.host + ": invalid port");
        port = port * 10 + (c - '0');
    }
    // An empty port leaves the value at 0 and is refused here as well.
    if (port < 1 || port > 65535) return fail("dial tcp " + req.host + ": invalid port");
    return dialTCP(host, port, ctx);
}

httpDialer dialed(netConn c) {
    // A std::function must be copyable and a connection is not, so the copies of the dialer share
    // one holder. The first dial moves the connection out, leaving the holder without a descriptor
    // for the next.
    auto held = std::make_shared<netConn>(std::move(c));
    return [held](const callContext&, const httpRequest&) -> Result<netConn> {
        if (!held->valid()) return fail("http: the connection was handed over already");
        return std::move(*held);
    };
}

namespace {

// The caller's ending wins over whatever the transport saw because of it.
Error contextual(const callContext& caller, const Error& e) {
    // Only the caller's own context is consulted. A timeout while that context still has time left
    // stays the transport's error, so a client limit can be told from the caller's deadline.
    if (caller.canceled()) return canceledError(kCanceled);
    if (isTimeout(e) && caller.expired()) return timeoutError(kDeadlineExceeded);
    return e;
}

// Keeps the exchange alive for as long as its body is read.
class readerStream final : public httpStream {
public:
    readerStream(httpExchange x, callContext ctx, std::chrono::milliseconds readLimit)
        : x_(std::move(x)), ctx_(std::move(ctx)), readLimit_(readLimit) {}
    int status() const override { return x_.reply->status(); }
    std::string header(std::string_view name) const override { return x_.reply->header(name); }
    Result<size_t> read(char* buf, size_t n) override {
        // The deadline is renewed before each read, so the limit applies to one wait for data and
        // not to the whole life of the stream.
        x_.stream->conn().setDeadline(ctx_.within(readLimit_).deadline);
        auto got = x_.reply->readBody(buf, n);
        if (!got) return fail(contextual(ctx_, got.error()));
        return got;
    }
    // The socket is shut down but its descriptor stays open until destruction. A read still
    // polling in another thread thus can't end up on a reused number.
    void close() override { x_.stream->conn().shutdownBoth(); }

private:
    httpExchange x_;
    callContext ctx_;
    std::chrono::milliseconds readLimit_;
};

}  // namespace

httpClient::httpClient(httpClientOptions o) : o_(std::move(o)) {
    // Filled in once here, so the code that dials can call it without a test.
    if (!o_.dial) o_.dial = dialHost;
}

namespace {

// Dials, shakes hands and writes the request, each within writeLimit.
Result<httpExchange> dialAndWrite(const httpClientOptions& o, const callContext& ctx, const httpRequest& req,
                                  const std::string& bytes, std::chrono::milliseconds writeLimit) {
    if (Status st = ctx.err(); !st) return fail(st.error());
    // Both scheme checks come before the dial, so a request that can't be sent opens no
    // connection.
    if (req.scheme == "https" && !o.tls) return fail("http: no TLS settings for https");
    if (req.scheme != "https" && req.scheme != "http") return fail("http: unsupported scheme " + req.scheme);
    auto conn = o.dial(ctx, req);
    if (!conn) return fail(conn.error());
    // The connection may come from a custom dialer with settings of its own, so the stop token and
    // deadline of this request replace them.
    conn->setStop(ctx.stop);
    conn->setDeadline(ctx.bounded(writeLimit).deadline);
    httpExchange x;
    if (req.scheme == "https") {
        auto tls = std::make_unique<tlsConn>(std::move(*conn));
        // The server's certificate is judged here, before a byte of the request
        // (and its token) is written.
        if (Status st = tls->handshake(*o.tls); !st) return fail(st.error());
        x.stream = std::move(tls);
    } else {
        x.stream = std::make_unique<netConn>(std::move(*conn));
    }
    if (Status st = x.stream->writeAll(bytes); !st) return fail(st.error());
    // The reader keeps a plain pointer to the stream. It stays valid when the exchange is moved,
    // since the stream lives on the heap, but the stream must outlive the last read through the
    // reader.
    byteStream* s = x.stream.get();
    x.reply = std::make_unique<httpResponseReader>([s](char* b, size_t n) { return s->readSome(b, n); }, req.maxHeader);
    return x;
}

// dialAndWrite, then the response's header within headerLimit of the request written.
Result<httpExchange> begin(const httpClientOptions& o, const callContext& ctx, const httpRequest& req,
                           const std::string& bytes, std::chrono::milliseconds writeLimit,
                           std::chrono::milliseconds headerLimit) {
    auto x = dialAndWrite(o, ctx, req, bytes, writeLimit);
    if (!x) return fail(x.error());
    // The header gets a fresh deadline, so time spent on connecting and writing isn't taken from
    // its limit.
    x->stream->conn().setDeadline(ctx.bounded(headerLimit).deadline);
    if (Status st = x->reply->readHeader(); !st) return fail(st.error());
    // A redirect status without a Location passes as an ordinary reply.
    if (!o.redirectRefused.empty() && redirectStatus(x->reply->status()) && !x->reply->header("Location").empty())
        return fail(o.redirectRefused);
    return x;
}

}  // namespace

Result<httpReply> httpClient::roundTrip(const callContext& ctx, const httpRequest& req) {
    auto bytes = encodeRequest(req);
    if (!bytes) return fail(bytes.error());
    // One deadline for the whole trip is fixed here. The two zero limits below add none, so the
    // later steps share what is left of it.
    callContext rc = ctx.bounded(o_.timeout);
    auto x = begin(o_, rc, req, *bytes, {}, {});
    if (!x) return fail(contextual(ctx, x.error()));
    httpReply r;
    r.status = x->reply->status();
    r.headers = x->reply->headers();
    std::string buf(kChunk, '\0');
    for (;;) {
        // Each read asks for at most the room left, so the subtraction can't wrap. With maxBody
        // 20000 the first read asks for 16384 bytes; if it is filled, the next asks for 3616. A
        // maxBody of 0 goes straight to the probe.
        size_t room = req.maxBody - r.body.size();
        if (room == 0) {
            // One byte more tells a body of exactly maxBody from a longer one.
            char probe;
            auto got = x->reply->readBody(&probe, 1);
            if (!got) return fail(contextual(ctx, got.error()));
            r.truncated = *got > 0;
            break;
        }
        auto got = x->reply->readBody(buf.data(), std::min(room, buf.size()));
        if (!got) return fail(contextual(ctx, got.error()));
        if (*got == 0) break;
        r.body.append(buf.data(), *got);
    }
    return r;
}

Result<httpExchange> httpClient::send(const callContext& ctx, const httpRequest& req, std::chrono::milliseconds limit) {
    auto bytes = encodeRequest(req);
    if (!bytes) return fail(bytes.error());
    // Errors aren't passed through contextual() here, unlike in the two other calls.
    return dialAndWrite(o_, ctx, req, *bytes, limit);
}

Result<std::unique_ptr<httpStream>> httpClient::openStream(const callContext& ctx, const httpRequest& req,
                                                           const streamLimits& limits) {
    auto bytes = encodeRequest(req);
    if (!bytes) return fail(bytes.error());
    // The read limit also bounds the phase before the header, and limits.header takes over once
    // the request is written.
    auto x = begin(o_, ctx, req, *bytes, limits.read, limits.header);
    if (!x) return fail(contextual(ctx, x.error()));
    // The stream gets its own copy of the context, so its later reads still follow the caller's
    // deadline and stop request.
    return std::unique_ptr<httpStream>(std::make_unique<readerStream>(std::move(*x), ctx, limits.read));
}

}  // namespace velor
