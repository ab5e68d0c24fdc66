/*
 * Listens on loopback TCP, accepts connections and answers HTTP/1.x requests on one thread per
 * connection. Server::serve() polls the listening socket together with a wake-up pipe, admits or
 * refuses each newcomer, and hands it to serveConnection(), which runs serveOn(): read a request,
 * call the handler, write the reply, repeat. The handler can be a Router, whose routes must be in
 * place before serving since dispatch() reads them without a lock. All socket traffic of that loop
 * passes through TimedStream, which applies the time limits. Shared connection state sits under
 * two locks; where both are held, mu_ is taken before a connection's mu.
 */
#include "helper/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"

namespace velor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::optional<std::string> Request::queryValue(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
    // Stored names keep the client's spelling, so both sides are lowered: the wanted name once
    // here, each stored name as it is compared.
    std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

// These factories fill the fields by position: status, contentType, body, headers, after, stream,
// streamLength, with close left at its default. A field added in the middle of Response shifts the
// values here.
Response Response::ok() { return Response{200, "text/plain; charset=utf-8", "ok", {}, {}, {}, 0}; }

Response Response::noContent() { return Response{204, "", "", {}, {}, {}, 0}; }

Response Response::text(int status, std::string_view message) {
    std::string body(message);
    // The line feed is part of the body and so counts in Content-Length: "bad request" goes out as
    // 12 bytes.
    body += '\n';
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}, {}, {}, 0};
}

Response Response::json(int status, std::string encoded) {
    encoded += '\n';
    return Response{status, "application/json", std::move(encoded), {}, {}, {}, 0};
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 425: return "Too Early";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Status " + std::to_string(status);
    }
}

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which
// percentDecode() takes as a bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes in a single pass: "%2F" gives 2 * 16 + 15 = 47, which is "/". Decoded output is not
// looked at again, so "%2541" becomes "%41" and not "A".
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text. For "%4" i is 0 and the size 2, so 0 + 2 >= 2
            // rejects it; for "%41" the size is 3 and it passes.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of a key or value
// instead of acting as a separator.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // pos may equal the size: after the trailing "&" of "a=1&" it is 4, the rest is empty, and the
    // loop ends because no further "&" is found.
    while (pos <= raw.size()) {
        size_t amp = raw.find('&', pos);
        std::string_view part = raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            size_t eq = part.find('=');
            // The first "=" divides the pair, so "a=b=c" is key "a" with value "b=c". Without "="
            // eq is npos, and substr(0, npos) takes the whole part as the key.
            std::string_view k = part.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
            auto dk = percentDecode(k, true);
            auto dv = percentDecode(v, true);
            if (dk && dv) out.emplace_back(std::move(*dk), std::move(*dv));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

std::optional<std::string> Request::pathValue(std::string_view name) const {
    for (const auto& [k, v] : pathValues)
        if (k == name) return v;
    return std::nullopt;
}

// Splits the pattern at its first space: "GET /jobs/{id}" gives method "GET" and path
// "/jobs/{id}". Without a space the whole pattern is the path and the method stays empty. Routes
// are kept in the order of registration, which dispatch() relies on to let the first match win.
void Router::handle(std::string pattern, Handler h) {
    Route r;
    size_t sp = pattern.find(' ');
    if (sp == std::string::npos) {
        r.path = std::move(pattern);
    } else {
        r.method = pattern.substr(0, sp);
        r.path = pattern.substr(sp + 1);
    }
    // Segments are filled just for paths with a brace; match() takes empty segments as the sign to
    // compare the whole path. Pattern and target go through the same split(), so their segment
    // counts can be compared.
    if (r.path.find('{') != std::string::npos) r.segments = split(r.path, '/');
    r.h = std::move(h);
    routes_.push_back(std::move(r));
}

// Nothing means no match, while an empty list is a match without values; callers must test the
// optional and not the list. A plain path is compared with the decoded request path, a path with
// segments with the raw target, segment by segment.
std::optional<std::vector<std::pair<std::string, std::string>>> Router::match(const Route& r, const Request& req) {
    if (r.segments.empty()) {
        if (r.path != req.path) return std::nullopt;
        return std::vector<std::pair<std::string, std::string>>{};
    }
    // Split before decoding, so that an encoded "/" stays inside its segment.
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    std::vector<std::string> parts = split(raw, '/');
    if (parts.size() != r.segments.size()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> values;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto decoded = percentDecode(parts[i], false);
        if (!decoded) return std::nullopt;
        const std::string& want = r.segments[i];
        // The size test leaves "{}" as literal text, since it has no name. For "{name}" the size
        // is 6, and substr(1, 4) gives "name".
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
            if (decoded->empty() || decoded->find('/') != std::string::npos) return std::nullopt;
            values.emplace_back(want.substr(1, want.size() - 2), std::move(*decoded));
        } else if (*decoded != want) {
            return std::nullopt;
        }
    }
    return values;
}

// Tries the routes in order. A route whose path matches but whose method does not is remembered
// rather than refused at once, because a later route may have the right method. With "GET /v" and
// "PUT /v" registered, a POST to /v ends as 405 with "Allow: GET, PUT".
Response Router::dispatch(const Request& req) const {
    bool pathKnown = false;
    std::string allow;
    for (const auto& r : routes_) {
        auto values = match(r, req);
        if (!values) continue;
        pathKnown = true;
        if (r.method.empty() || r.method == req.method) {
            if (values->empty()) return r.h(req);
            // The request is const and may carry a large body, so it is copied only when there are
            // path values to add.
            Request withValues = req;
            withValues.pathValues = std::move(*values);
            return r.h(withValues);
        }
        if (!allow.empty()) allow += ", ";
        // A route without a method has already answered above, so no empty name gets into the
        // list.
        allow += r.method;
    }
    if (!pathKnown) return Response::text(404, "404 page not found");
    Response res = Response::text(405, "Method Not Allowed");
    res.headers.emplace_back("Allow", allow);
    return res;
}

namespace {

bool loopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace

// Takes numeric addresses only: inet_pton() resolves no names, so "localhost" fails as an invalid
// address. Of IPv6 just ::1 passes. With port 0 the kernel picks a free port, which boundPort()
// can then tell. The caller owns the returned descriptor; on failure it has been closed here.
Result<int> listenTCP(const std::string& address, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        if (!loopbackV4(a4)) return fail("listen tcp " + address + ": not a loopback address");
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr = a4;
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&a6)) return fail("listen tcp " + address + ": not a loopback address");
        family = AF_INET6;
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = a6;
        len = sizeof(sockaddr_in6);
    } else {
        return fail("listen tcp " + address + ": invalid address");
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", errno);
    // Lets a restarted process bind the port again while old connections on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    std::string where = address + ":" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // Saved before close(), which may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(Error("listen tcp " + where + ": bind: " + errnoText(e), e));
    }
    if (::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        return fail(Error("listen tcp " + where + ": " + errnoText(e), e));
    }
    return fd;
}

Result<uint16_t> boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return sysError("getsockname", errno);
    if (ss.ss_family == AF_INET) return static_cast<uint16_t>(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
    if (ss.ss_family == AF_INET6) return static_cast<uint16_t>(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    return fail("getsockname: not a TCP socket");
}

namespace {

// Connections dropped to make room that may still be on their way out.
constexpr std::size_t kMaxDropping = 64;

}  // namespace

// Shared by the server's list and the serving thread, so it lives until both let go. The serving
// thread alone closes the descriptor; other threads merely shut it down, under mu and while fd is
// not -1.
struct Server::Conn {
    std::mutex mu;
    int fd = -1;  // -1 once closed
    bool done = false;     // under the server's mu_
    bool waiting = true;   // mu: no request is being answered
    bool dropped = false;  // mu: shut down to make room for a newcomer
};

Server::Server(Handler handler, Limits limits) : handler_(std::move(handler)), limits_(limits) {
    // A constructor cannot return an error, so a failed pipe is marked with -1 and reported by
    // serve(). The write end is non-blocking because stop() writes to it while holding mu_, where
    // a full pipe must not stall it.
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFd_[0] = wakeFd_[1] = -1;
}

Server::~Server() {
    // Ends and waits for the connections, but not for serve() itself: that call must have returned
    // before the server is destroyed, since it uses the pipe and the members.
    stop();
    for (int& fd : wakeFd_)
        if (fd >= 0) ::close(fd), fd = -1;
}

void Server::reap() {
    // Needs mu_ held, as done is guarded by it. It runs on each accepted connection before the cap
    // is checked; otherwise finished connections would still count and newcomers would be turned
    // away for nothing.
    conns_.remove_if([](const std::shared_ptr<Conn>& c) { return c->done; });
}

Status Server::serve(int listenFd) {
    if (wakeFd_[0] < 0) {
        ::close(listenFd);
        return fail("http server: cannot create its wake-up pipe");
    }
    int flags = ::fcntl(listenFd, F_GETFL);
    // A client may vanish between poll() and accept4(). On a blocking socket accept4() would then
    // wait for the next client and miss the wake-up; this way it returns EAGAIN and the loop polls
    // again.
    if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
    Status result;
    for (;;) {
        {
            std::lock_guard lk(mu_);
            // Covers a stop() that came before serve(): the listening socket is closed and the
            // call succeeds without accepting. stopped_ is not reset, so a stopped server cannot
            // serve again.
            if (stopped_) break;
        }
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = sysError("poll", errno);
            break;
        }
        // The byte in the pipe is not read out, so the pipe stays readable and the wake-up cannot
        // be lost, even if it is written just before poll() starts.
        if (p[1].revents) break;
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            int e = errno;
            // These concern an interrupted call or a single connection that is already gone, not
            // the listening socket, so accepting goes on.
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors for now: back off instead of spinning.
                sleepFor(std::chrono::milliseconds(50));
                continue;
            }
            result = sysError("accept", e);
            break;
        }
        // Runs without mu_ held, so a slow filter delays further accepting but not connections
        // that are finishing.
        if (admit_ && !admit_(c)) {
            ::close(c);
            continue;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = c;
        std::lock_guard lk(mu_);
        // stop() may have taken the list since the check at the top of the loop. A connection
        // added now would be missed by it and not waited for, so it is closed instead.
        if (stopped_) {
            ::close(c);
            break;
        }
        reap();
        if (limits_.maxConnections && countedLocked() >= limits_.maxConnections) {
            // Dropped connections end at once; the bound on them only keeps a
            // burst of newcomers from piling up threads meanwhile.
            bool room = limits_.makeRoom && conns_.size() < limits_.maxConnections + kMaxDropping &&
                        dropOldestWaitingLocked();
            if (!room) {
                ::close(c);
                continue;
            }
        }
        // The thread may start before the entry is in the list. That does no harm: it needs mu_ to
        // mark itself done, and mu_ is held here until push_back() is through.
        if (!threads_.start([this, conn] { serveConnection(conn); })) {
            // No thread to be had: this one goes unanswered, the others are served.
            ::close(c);
            continue;
        }
        conns_.push_back(conn);
    }
    ::close(listenFd);
    return result;
}

// Needs mu_ held and takes each connection's mu in turn. A dropped connection no longer counts
// although its thread may still be ending, which is what frees its place at once.
std::size_t Server::countedLocked() {
    std::size_t n = 0;
    for (auto& c : conns_) {
        std::lock_guard lk(c->mu);
        if (!c->dropped) ++n;
    }
    return n;
}

bool Server::dropOldestWaitingLocked() {
    for (auto& c : conns_) {  // in the order they were accepted
        std::lock_guard lk(c->mu);
        // Skips connections already dropped, those being answered, and those that have closed
        // their descriptor but are not yet marked done.
        if (c->dropped || !c->waiting || c->fd < 0) continue;
        c->dropped = true;
        // Wakes the connection's read, which then ends it.
        ::shutdown(c->fd, SHUT_RDWR);
        return true;
    }
    return false;
}

// Works in three steps: bar new connections and take over the list, shut the sockets down so that
// blocked reads and writes return, then wait for each connection's done. It must not be called
// from a handler or from a reply's after function, since that connection could not become done
// while waiting for itself.
void Server::stop() {
    std::list<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        if (wakeFd_[1] >= 0) {
            char b = 1;
            [[maybe_unused]] auto w = ::write(wakeFd_[1], &b, 1);
        }
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        std::lock_guard lk(c->mu);
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // wait() lets go of mu_ while it sleeps; serveConnection() needs that lock to set done.
    std::unique_lock lk(mu_);
    for (auto& c : conns) connDone_.wait(lk, [&] { return c->done; });
}

namespace {

// Asio wants the address family along with the descriptor. If the socket cannot tell it, AF_UNIX
// is assumed.
int socketFamily(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNIX;
    return ss.ss_family;
}

Response errorFor(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) return Response::text(431, "request header too large");
    if (ec == bhttp::error::body_limit) return Response::text(413, "request body too large");
    return Response::text(400, "bad request");
}

// Picks out errors in what the client sent, which deserve an answer. A client that closed, between
// requests or in the middle of one, is excluded, and time-outs and socket errors belong to other
// categories; in those cases the connection ends silently.
bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more;
}

// True when every Transfer-Encoding line of the request together names the one
// coding this server reads, "chunked" (or there is none).
template <class Fields>
bool knownTransferCoding(const Fields& fields) {
    // Counts across all lines, so "chunked" named twice is refused whether on one line or two, and
    // so is "gzip, chunked". No such header gives 0 and passes.
    int codings = 0;
    for (const auto& f : fields) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        for (const auto& coding : split(std::string_view(f.value().data(), f.value().size()), ',')) {
            if (lower(trimSpace(coding)) != "chunked") return false;
            ++codings;
        }
    }
    return codings <= 1;
}

// The stream of a connection: reads bounded by the deadline on the process
// clock when one is set, and writes, when a write limit is set, ended by a
// peer that takes no byte for that long. Waits go in short slices so that a
// deadline is seen soon after it passes, and a socket shut down by stop()
// wakes them at once.
class TimedStream {
public:
    using Socket = asio::generic::stream_protocol::socket;
    explicit TimedStream(Socket& s) : s_(s) {}

    void setDeadline(std::optional<MonoTime> d) { deadline_ = d; }
    void setWriteLimit(std::chrono::milliseconds limit) {
        // Zero or less means no limit, and write_some() then uses the socket's ordinary blocking
        // write.
        writeLimit_ = limit.count() > 0 ? std::optional<std::chrono::milliseconds>(limit) : std::nullopt;
    }

    // True once a byte (or the end of the stream) can be read; false at the deadline.
    bool waitReadable() {
        for (;;) {
            int wait = -1;
            if (deadline_) {
                auto slice = sliceUntil(*deadline_);
                if (!slice) return false;
                wait = *slice;
            }
            pollfd p{s_.native_handle(), POLLIN, 0};
            int n = ::poll(&p, 1, wait);
            // Any event counts, a hang-up or a shutdown included: the read that follows then
            // reports the end of the stream instead of blocking.
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;  // the read reports the error
        }
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
        if (deadline_ && !waitReadable()) {
            ec = asio::error::timed_out;
            return 0;
        }
        return s_.read_some(b, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        // Asio and Beast expect a stream to offer a throwing form beside the one with an error
        // code; both share the same path, deadline included.
        boost::system::error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        if (!writeLimit_) return s_.write_some(b, ec);
        // Sends from the first non-empty buffer only. A short count is allowed here: asio::write()
        // and Beast's write functions call again until everything has gone.
        for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            asio::const_buffer piece(*it);
            if (piece.size() > 0) return sendSome(piece.data(), piece.size(), ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        boost::system::error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // How long one wait may take before it looks at the time again: up to
    // 100 ms, never past t; nothing once t has come.
    static std::optional<int> sliceUntil(MonoTime t) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - steadyNow()).count();
        if (left <= 0) return std::nullopt;
        return static_cast<int>(std::min<long long>(left, 100));
    }

    // What the socket takes of the bytes without blocking, waiting for room
    // up to the write limit: a peer that reads nothing for that long ends the
    // connection.
    std::size_t sendSome(const void* data, std::size_t n, boost::system::error_code& ec) {
        // Set anew for each call, and a call returns as soon as some bytes are taken. The limit
        // thus measures a stall, not the whole reply: a slow client that keeps reading is not cut
        // off.
        const MonoTime until = steadyNow() + *writeLimit_;
        for (;;) {
            // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's mode alone;
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could
            // end the process.
            ssize_t sent = ::send(s_.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                ec = {};
                return static_cast<std::size_t>(sent);
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
            auto slice = sliceUntil(until);
            if (!slice) {
                ec = asio::error::timed_out;
                return 0;
            }
            pollfd p{s_.native_handle(), POLLOUT, 0};
            (void)::poll(&p, 1, *slice);
        }
    }

    Socket& s_;
    // A point in time rather than a duration, so the many reads of one request share it and a
    // client that trickles bytes cannot extend it.
    std::optional<MonoTime> deadline_;
    std::optional<std::chrono::milliseconds> writeLimit_;
};

template <class Stream>
bool writeResponse(Stream& s, const Response& r, int version, bool keepAlive, bool head = false) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    res.reason(reasonPhrase(r.status));
    // insert() keeps repeated names, so a handler can send several lines of the same header.
    // Content-Type and Content-Length are set afterwards and replace lines of those names.
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    // HTTP allows no body with these statuses. Type, body and stream are skipped for them, as the
    // client would take such bytes for the start of the next reply.
    bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (!bodiless) {
        if (!r.contentType.empty()) res.set(bhttp::field::content_type, r.contentType);
        res.body() = r.body;
        res.content_length(r.body.size());
    }
    res.keep_alive(keepAlive);
    boost::system::error_code ec;
    if (r.stream && !bodiless) {
        // The header announces the streamed length; the body follows from the stream.
        res.body().clear();
        res.content_length(r.streamLength);
        bhttp::response_serializer<bhttp::string_body> sr{res};
        bhttp::write_header(s, sr, ec);
        return !ec;
    }
    if (head) {
        // The header says what a GET would carry; the body itself is not sent.
        bhttp::response_serializer<bhttp::string_body> sr{res};
        bhttp::write_header(s, sr, ec);
    } else {
        bhttp::write(s, res, ec);
    }
    return !ec;
}

// The streamed body's writer: every piece goes out at once, never past the length.
template <class Stream>
class StreamWriter final : public BodyWriter {
public:
    StreamWriter(Stream& s, uint64_t length) : s_(s), left_(length) {}
    bool write(std::string_view bytes) override {
        // A piece that does not fit is refused whole, and failure is lasting. With a length of 10,
        // a write of 6 leaves 4; a following write of 5 sends nothing, and every later write fails
        // too.
        if (!ok_ || bytes.size() > left_) return ok_ = false;
        boost::system::error_code ec;
        asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) return ok_ = false;
        left_ -= bytes.size();
        return true;
    }
    bool whole() const { return ok_ && left_ == 0; }
    bool ok() const { return ok_; }

private:
    Stream& s_;
    uint64_t left_;
    bool ok_ = true;
};

// The peer has closed its side (or the connection broke); waiting data does not count.
bool peerHungUp(int fd) {
    // POLLRDHUP reports the peer's closed sending side without reading, so bytes of a next request
    // stay untouched. The zero timeout makes this a check that does not wait.
    pollfd p{fd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

namespace {

// Where a connection is, for a server that makes room: answering a request, or
// waiting for (and reading) the next one. answering() is false when the
// connection was dropped meanwhile; it is then not answered.
struct ConnectionPhases {
    std::function<bool()> answering;
    std::function<void()> waiting;
};

// Answers the requests of one connection until it closes, cannot be read or
// asks to be closed.
void serveOn(asio::generic::stream_protocol::socket& sock, const Handler& handler, const Limits& limits,
             const ConnectionPhases* phases = nullptr) {
    boost::system::error_code ec;
    // Lives outside the loop because a read may bring in bytes of the next request as well; they
    // must still be there for the next round.
    beast::flat_buffer buf;
    // Reads and writes alike go through the timed stream.
    TimedStream in(sock);
    in.setWriteLimit(limits.writeTime);
    const bool timed = limits.requestTime.count() > 0 || limits.idleTime.count() > 0;
    const MonoTime accepted = steadyNow();
    for (bool first = true;; first = false) {
        // A parser reads one message only, hence a new one each round. Its limits must be set
        // before reading starts.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
        parser.body_limit(limits.bodyBytes);
        if (timed) {
            MonoTime start = accepted;
            if (!first) {
                // Waiting for the next request is the idle time; the request's
                // own time starts with its first byte.
                if (buf.size() == 0) {
                    in.setDeadline(limits.idleTime.count() > 0 ? std::optional<MonoTime>(steadyNow() + limits.idleTime)
                                                                : std::nullopt);
                    if (!in.waitReadable()) break;
                }
                start = steadyNow();
            }
            in.setDeadline(limits.requestTime.count() > 0 ? std::optional<MonoTime>(start + limits.requestTime)
                                                           : std::nullopt);
        }
        bhttp::read_header(in, buf, parser, ec);
        if (!ec && !knownTransferCoding(parser.get())) {
            // The body's end cannot be found without the coding: answer and close.
            writeResponse(in, Response::text(501, "transfer coding not implemented"), 11, false);
            break;
        }
        if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && parser.get().version() >= 11) {
            // Clients that announce a body wait for this before sending it.
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(in, asio::buffer(kContinue, sizeof kContinue - 1), ec);
        }
        // A request without a body is complete after its header, and there is nothing further to
        // read.
        if (!ec && !parser.is_done()) bhttp::read(in, buf, parser, ec);
        in.setDeadline(std::nullopt);
        if (ec) {
            if (isParseError(ec)) writeResponse(in, errorFor(ec), 11, false);
            break;
        }
        // Asked only when the request is whole; up to here the connection counts as waiting and
        // may be dropped for a newcomer.
        if (phases && !phases->answering()) break;
        auto& msg = parser.get();
        Request req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.version = msg.version() >= 11 ? 11 : 10;
        std::string_view target = req.target;
        size_t q = target.find('?');
        // A "+" stays as it is in a path; it means a space only in the query. A bad escape in the
        // path is answered with 400, whereas one in the query just loses that pair.
        auto path = percentDecode(target.substr(0, q), false);
        bool keep = req.version >= 11 && msg.keep_alive();
        if (!path) {
            writeResponse(in, Response::text(400, "bad request"), req.version, false);
            break;
        }
        req.path = std::move(*path);
        if (q != std::string_view::npos) req.query = parseQuery(target.substr(q + 1));
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(msg.body());
        // Holds the bare descriptor number, so it is meaningful only while this connection is
        // open; a handler must not keep it for later.
        req.clientGone = [fd = sock.native_handle()] { return peerHungUp(fd); };
        Response res;
        try {
            res = handler(req);
        } catch (const std::exception&) {
            // The exception's text is kept from the client, and the connection closes after the
            // reply.
            res = Response::text(500, "internal error");
            keep = false;
        }
        if (res.close) keep = false;
        bool written = writeResponse(in, res, req.version, keep, req.method == "HEAD");
        // The stream runs only after the header went out, and not for HEAD, where the announced
        // length stands without a body.
        if (written && res.stream && req.method != "HEAD") {
            StreamWriter w(in, res.streamLength);
            res.stream(w);
            // A body short of its announced length can only end with the connection.
            if (!w.whole()) keep = false;
            written = w.ok();
        }
        // Runs whether or not the reply got through, and before waiting(), so the connection
        // cannot be dropped for a newcomer during it.
        if (res.after) res.after();
        if (!written || !keep) break;
        if (phases) phases->waiting();
    }
}

}  // namespace

void Server::serveConnection(std::shared_ptr<Conn> c) {
    // The thread may have served another connection: nothing of its TLS errors carries over.
    ERR_clear_error();
    asio::io_context ioc;
    asio::generic::stream_protocol::socket sock(ioc);
    boost::system::error_code ec;
    // On success the socket object owns the descriptor. On failure it stays closed, and the
    // descriptor is closed by hand below.
    sock.assign(asio::generic::stream_protocol(socketFamily(c->fd), 0), c->fd, ec);
    // Taken under the connection's lock, so that a connection is either dropped
    // to make room or answering its request, never both.
    ConnectionPhases phases{[&c] {
                                std::lock_guard lk(c->mu);
                                if (c->dropped) return false;
                                c->waiting = false;
                                return true;
                            },
                            [&c] {
                                std::lock_guard lk(c->mu);
                                c->waiting = true;
                            }};
    if (!ec) serveOn(sock, handler_, limits_, &phases);
    {
        // Closing and setting fd to -1 happen under one lock. Otherwise stop() or a drop could
        // shut down a descriptor number that the system has already given to something else.
        std::lock_guard lk(c->mu);
        if (sock.is_open()) {
            sock.shutdown(asio::socket_base::shutdown_both, ec);
            sock.close(ec);
        } else {
            ::close(c->fd);
        }
        c->fd = -1;
    }
    std::lock_guard lk(mu_);
    // The last step: once done is set and mu_ released, stop() may return, so no work on the
    // connection may follow it.
    c->done = true;
    connDone_.notify_all();
}

// Runs serveOn() over a socket pair without connection phases, so nothing is dropped to make room.
// The helper threads use input and out by reference to this call, which holds because both are
// joined before it returns. If the pair cannot be made the result is empty, just as when nothing
// was answered.
std::string serveBytes(std::string_view input, const Handler& handler, Limits limits) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    // The client side writes everything and hangs up while another thread reads
    // the answers, so neither side waits on a full socket buffer.
    std::thread client([fd = pair[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // Also the way out when the server side closes before taking all the input: the send
            // then fails, and the thread ends instead of hanging.
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::string out;
    std::thread reader([fd = pair[1], &out] {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    });
    {
        asio::io_context ioc;
        asio::generic::stream_protocol::socket sock(ioc);
        boost::system::error_code ec;
        sock.assign(asio::generic::stream_protocol(AF_UNIX, 0), pair[0], ec);
        if (!ec) {
            serveOn(sock, handler, limits);
            sock.shutdown(asio::socket_base::shutdown_both, ec);
            // Closing this end lets the reader see the end of the stream; without it reader.join()
            // would wait forever.
            sock.close(ec);
        } else {
            ::close(pair[0]);
        }
    }
    client.join();
    reader.join();
    ::close(pair[1]);
    return out;
}

}  // namespace velor::http
