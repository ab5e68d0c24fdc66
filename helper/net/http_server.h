// A small HTTP/1.1 server for local sockets: the control socket (Unix) and the
// loopback update endpoint (TCP) both run on it. One thread per connection and,
// unless a listener's limits ask for them, no time limits, because some handlers
// (installation, speed checks) run for long. HTTP/1.0 requests are answered and
// their connection closed after the reply. HEAD requests reach the handler like
// any other; their reply goes without its body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/task_threads.h"

namespace velor::http {

struct Request {
    std::string method;   // "GET", "POST", ...
    std::string target;   // as sent: path and query
    std::string path;     // the target's path, percent-decoded
    // Query pairs in their order, decoded; a key given without "=" or with an
    // empty value is present with an empty value.
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    int version = 11;  // 10 or 11

    // The first value of a query key; nothing when the key is absent.
    std::optional<std::string> queryValue(std::string_view key) const;
    bool hasQuery(std::string_view key) const { return queryValue(key).has_value(); }
    // The first value of a header, names compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;

    // Values of a route's {name} segments, percent-decoded (set by the router).
    std::vector<std::pair<std::string, std::string>> pathValues;
    std::optional<std::string> pathValue(std::string_view name) const;

    // Set by the server: true once the client has hung up (its side of the
    // connection is closed). Empty for a request that came from no connection.
    std::function<bool()> clientGone;
};

// Where a streamed body goes: each write sends its bytes at once; false once
// the client cannot take them (or they would pass the announced length).
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    virtual bool write(std::string_view bytes) = 0;
};

struct Response {
    int status = 200;
    std::string contentType;  // no Content-Type header when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
    // Runs on the connection's thread once the reply was written (or could not
    // be): what a handler must hold until the client has its answer is released here.
    std::function<void()> after;
    // When set, the body is not `body` but what this writes, piece by piece, on
    // the connection's thread once the header (with Content-Length
    // streamLength) is out. Returning short of that length closes the
    // connection, so the client sees the body cut short and nothing else.
    std::function<void(BodyWriter&)> stream;
    uint64_t streamLength = 0;
    // The connection ends after this reply (which says so), whatever the
    // request asked: a client that was refused gets no second request on it.
    bool close = false;

    // 200 with the two-byte body "ok".
    static Response ok();
    // 204, no body.
    static Response noContent();
    // A plain-text reply: the message followed by a line feed.
    static Response text(int status, std::string_view message);
    // JSON: the encoded document followed by a line feed.
    static Response json(int status, std::string encoded);
};

using Handler = std::function<Response(const Request&)>;

// The reason phrase of a status code ("Not Found"); "Status <code>" for codes
// without a standard phrase, so that no status line goes without one.
std::string reasonPhrase(int status);

// Percent-decoding; '+' becomes a space when plusIsSpace. Nothing on a bad escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);
// Splits "a=1&b&c=" into decoded pairs; pairs with a bad escape are dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// Method-and-path routes. A pattern is "METHOD /path" or "/path" (every
// method); a segment "{name}" of the path matches one segment of the target
// that decodes to a non-empty text without "/" (Request::pathValue). The first
// route registered for a path and method wins. An unknown path gets 404; a
// known path asked with another method gets 405.
class Router {
public:
    void handle(std::string pattern, Handler h);
    Response dispatch(const Request& r) const;
    // The handler itself, for the server.
    Handler handler() const {
        return [this](const Request& r) { return dispatch(r); };
    }

private:
    struct Route {
        std::string method;  // empty: every method
        std::string path;
        std::vector<std::string> segments;  // of a path with a {name} segment; empty otherwise
        Handler h;
    };
    // The {name} values when r's path matches the request's target.
    static std::optional<std::vector<std::pair<std::string, std::string>>> match(const Route& r, const Request& req);
    std::vector<Route> routes_;
};

struct Limits {
    std::size_t headerBytes = 64 * 1024;       // request line and header lines
    std::size_t bodyBytes = 4 * 1024 * 1024;   // request body
    // Time limits on the process clock; zero means none. A request (line,
    // headers and body) must arrive within requestTime of its start: the
    // accept for the first request of a connection, the first byte for later
    // ones. A kept-alive connection that waits idleTime for its next request
    // is closed. A reply is not timed as a whole (a streamed body may take as
    // long as it needs), but a write of it that moves no byte for writeTime
    // ends the connection, so that a client that never reads gives its place up.
    std::chrono::milliseconds requestTime{0};
    std::chrono::milliseconds idleTime{0};
    std::chrono::milliseconds writeTime{0};
    // Connections served at once; one more is closed unanswered. Zero: no cap.
    std::size_t maxConnections = 0;
    // With the cap reached, a newcomer takes the place of the oldest connection
    // that is not being answered (its request not yet whole, or idle between
    // requests) instead of being closed, so that clients who never finish a
    // request cannot keep everyone else out. A request being answered is never
    // dropped for a newcomer.
    bool makeRoom = false;
};

// A listening TCP socket on a loopback address; the descriptor, close-on-exec.
Result<int> listenTCP(const std::string& address, uint16_t port);
// The port a listening TCP socket is bound to.
Result<uint16_t> boundPort(int fd);

// Serves the bytes of one connection as the server would and returns what it
// wrote back: the request reader on its own, for checks of what any client may send.
std::string serveBytes(std::string_view input, const Handler& handler, Limits limits = {});

class Server {
public:
    explicit Server(Handler handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Decides, right after accepting, whether a connection is served; a refused
    // one is closed unanswered. Set before serve().
    void admit(std::function<bool(int fd)> filter) { admit_ = std::move(filter); }

    // Serves connections accepted on a listening stream socket (Unix or TCP),
    // taking ownership of it, until stop(). Success after stop(); the accept
    // error otherwise.
    Status serve(int listenFd);
    // Stops accepting, ends every open connection and waits until each is
    // done. A handler still running is waited for.
    void stop();

private:
    struct Conn;
    void serveConnection(std::shared_ptr<Conn> c);
    void reap();
    // The connections that count against the cap: all but the ones dropped to
    // make room, which are on their way out.
    std::size_t countedLocked();
    // Drops the oldest connection that is not being answered; false when every
    // connection is answering a request.
    bool dropOldestWaitingLocked();

    Handler handler_;
    std::function<bool(int)> admit_;
    Limits limits_;
    std::mutex mu_;
    bool stopped_ = false;
    int wakeFd_[2] = {-1, -1};
    std::list<std::shared_ptr<Conn>> conns_;
    std::condition_variable connDone_;  // a connection was done, under mu_
    // Each connection on a thread of its own, kept for a later one. Last, so
    // its threads are gone before anything they touch.
    TaskThreads threads_;
};

}  // namespace velor::http
