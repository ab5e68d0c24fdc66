/*
 * Tests the HTTP router, query decoding, status phrases and server, first as plain calls and then
 * over real sockets. The socket tests share a fixture that runs the server on its own thread
 * behind a Unix socket in a temporary directory, while the test thread plays the client with raw
 * request bytes. A derived fixture restarts that server with small limits and a manual clock, so
 * timeouts are reached by advancing the clock and not by waiting. Wherever a server is replaced,
 * the old one is stopped and its thread joined before the next one starts on the same path. The
 * last test does the same round trip over TCP on loopback.
 */
#include "helper/net/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/support/http_client.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::http {
namespace {

using test::HttpReply;

// Everything the peer sends until it closes, at most ms of real time.
std::optional<std::string> readUntilClosed(int fd, int ms = 10000) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Recomputed on each round, so polls that wake early or bring a few bytes at a time cannot
        // stretch the overall limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Bytes already collected are dropped on a timeout, so nullopt means "still open" while an
        // empty string means "closed without sending anything". The check also keeps a negative
        // timeout away from poll, which would take it as no limit.
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A receive error ends the wait just as an orderly close does: either way nothing more
        // will come, and the caller gets what had arrived.
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Removes a socket file left at the path first, because bind fails when the name exists. That is
// what lets the fixture start a second server on the same path. Returns the listening descriptor,
// which then belongs to the caller, or -1 when binding or listening fails.
int listenUnixAt(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The extra byte copies the string's terminating zero along with the path.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds a request for calling the router directly. The path is taken as already decoded, and
// target stays empty.
Request get(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

// A pattern without a method takes whatever method comes. A path known only under other methods
// gives 405, an unknown one 404, and a trailing slash makes a different path. When the same
// pattern is registered twice the first handler stays in force, so "POST /dup" answers "first".
// The expected bodies end in a newline that the handlers do not write: Response::text adds it.
TEST(HttpRouter, MethodsAndPaths) {
    Router rt;
    rt.handle("/any", [](const Request& r) { return Response::text(200, "any " + r.method); });
    rt.handle("POST /only-post", [](const Request&) { return Response::text(200, "post"); });
    rt.handle("GET /both", [](const Request&) { return Response::text(200, "get"); });
    rt.handle("POST /both", [](const Request&) { return Response::text(200, "post"); });
    rt.handle("POST /dup", [](const Request&) { return Response::text(200, "first"); });
    rt.handle("POST /dup", [](const Request&) { return Response::text(200, "second"); });

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/any", 200, "any GET\n"},
        {"DELETE", "/any", 200, "any DELETE\n"},
        {"POST", "/only-post", 200, "post\n"},
        {"GET", "/only-post", 405, nullptr},
        {"GET", "/both", 200, "get\n"},
        {"POST", "/both", 200, "post\n"},
        {"PUT", "/both", 405, nullptr},
        {"POST", "/dup", 200, "first\n"},
        {"GET", "/missing", 404, nullptr},
        {"GET", "/any/", 404, nullptr},
    };
    for (const auto& c : cases) {
        Response res = rt.dispatch(get(c.method, c.path));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        // The refusals have no expected body here, so only their status is compared.
        if (c.body) {
            EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
        }
    }
    // A 405 has to tell the client which methods the path does take; here that is the one header
    // of the response.
    Response res = rt.dispatch(get("PUT", "/both"));
    ASSERT_EQ(res.headers.size(), 1u);
    EXPECT_EQ(res.headers[0].first, "Allow");
    EXPECT_EQ(res.headers[0].second, "GET, POST");
}

// The {id} placeholder stands for exactly one non-empty segment. "GET /items/abc" gives 405
// because only the DELETE pattern matches that path, while "GET /items/list" is answered by the
// literal pattern beside it.
TEST(HttpRouter, OnePathValue) {
    Router rt;
    rt.handle("DELETE /items/{id}", [](const Request& r) { return Response::text(200, "id=" + *r.pathValue("id")); });
    rt.handle("GET /items/list", [](const Request&) { return Response::text(200, "list"); });
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"DELETE", "/items/abc", 200, "id=abc\n"},
        {"DELETE", "/items/a%20b?x=1", 200, "id=a b\n"},
        {"DELETE", "/items/%D0%B8%D0%B4", 200, "id=ид\n"},
        {"DELETE", "/items/a%2Fb", 404, nullptr},  // one segment that decodes to a slash
        {"DELETE", "/items/", 404, nullptr},
        {"DELETE", "/items/a/b", 404, nullptr},
        {"DELETE", "/items/%zz", 404, nullptr},
        {"GET", "/items/abc", 405, nullptr},
        {"GET", "/items/list", 200, "list\n"},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = c.method;
        r.target = c.target;
        // The target is filled in next to the decoded path because decoding loses a distinction:
        // "/items/a%2Fb" and "/items/a/b" both decode to "/items/a/b".
        std::string_view t = r.target;
        // The query is cut off before decoding, so "/items/a%20b?x=1" yields the path "/items/a b"
        // and an encoded question mark would stay part of the path. Without a "?" find returns
        // npos and substr takes the whole target. A bad escape such as %zz leaves the path empty,
        // which matches no route and gives 404.
        r.path = percentDecode(t.substr(0, t.find('?')), false).value_or("");
        Response res = rt.dispatch(r);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(res.body, c.body) << c.target;
        }
    }
}

// A key without a value, "i" or "i=", must read as an empty string and stay apart from a missing
// key, which is nullopt. The first of two equal keys wins, empty pairs between ampersands are
// skipped, and a plus sign becomes a space while %2B becomes a plus sign.
TEST(HttpQuery, DecodingKeepsEmptyValuesPresent) {
    struct Case {
        const char* raw;
        const char* key;
        std::optional<std::string> want;
    } cases[] = {
        {"i=", "i", ""},
        {"i", "i", ""},
        {"i=2", "i", "2"},
        {"a=1&i=&b=2", "i", ""},
        {"i=1&i=2", "i", "1"},
        {"to=%2Ftmp%2F%D0%B6+x", "to", "/tmp/ж x"},
        {"x=%2B", "x", "+"},
        {"i=%zz", "i", std::nullopt},  // a bad escape drops the pair
        {"i=%2", "i", std::nullopt},
        {"&&i=3&&", "i", "3"},
        {"on=1", "i", std::nullopt},
        {"", "i", std::nullopt},
    };
    for (const auto& c : cases) {
        Request r;
        r.query = parseQuery(c.raw);
        EXPECT_EQ(r.queryValue(c.key), c.want) << c.raw;
    }
}

// A code without a known phrase gets a made-up one from its number, so 299 reads "Status 299".
TEST(HttpReason, EveryStatusLineHasAPhrase) {
    EXPECT_EQ(reasonPhrase(200), "OK");
    EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
    EXPECT_EQ(reasonPhrase(502), "Bad Gateway");
    EXPECT_EQ(reasonPhrase(299), "Status 299");
}

// Runs a server for the length of each test. SetUp registers the common routes and starts it, and
// TearDown stops it and checks that serve() returned without an error. Tests add further routes to
// the same router while the server is already running and expect them to be answered, so the
// handler given to the server has to keep looking at this router.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        router.handle("/echo", [](const Request& r) {
            std::string out = r.method + "|" + r.path + "|" + r.body + "|" + r.header("x-session").value_or("-") +
                              "|" + r.queryValue("i").value_or("<none>") + "|" + std::to_string(r.version);
            return Response::text(200, out);
        });
        router.handle("GET /code", [](const Request& r) {
            // Lets the client choose the status through c, with 200 when it is absent.
            return Response::text(std::stoi(r.queryValue("c").value_or("200")), "x");
        });
        router.handle("POST /empty", [](const Request&) { return Response::noContent(); });
        router.handle("/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
        start();
    }
    // May be called again with other limits, but only after server->stop() and th.join().
    // Replacing the server destroys the old one, which its thread would still be using, and
    // assigning to a thread that is still joinable terminates the program.
    void start(Limits limits = {}) {
        server = std::make_unique<Server>(router.handler(), limits);
        int fd = listenUnixAt(sock);
        ASSERT_GE(fd, 0);
        // The result of serve() is stored by the server's thread, so it may be read only after th
        // has been joined.
        th = std::thread([this, fd] { served = server->serve(fd); });
    }
    void TearDown() override {
        server->stop();
        // Some tests have stopped and joined the server themselves, so the thread may be done
        // already and stop() is then called a second time.
        if (th.joinable()) th.join();
        // The message is evaluated only when the check fails, so error() is not asked of a
        // successful result.
        EXPECT_TRUE(served.has_value()) << served.error().message;
    }
    // Sends the bytes as they are, which allows malformed requests, and reads one reply on a
    // connection of its own. Gives nullopt when connecting, sending or reading the reply fails.
    std::optional<HttpReply> raw(const std::string& request) {
        int fd = test::connectUnix(sock);
        if (fd < 0) return std::nullopt;
        auto r = test::sendAll(fd, request) ? test::readReply(fd) : std::nullopt;
        ::close(fd);
        return r;
    }

    test::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialized in the order of
    // their declaration.
    std::string sock = dir / "s.sock";
    Router router;
    std::unique_ptr<Server> server;
    std::thread th;
    Status served;
};

TEST_F(HttpServerTest, Http10IsAnsweredAndClosed) {
    auto r = test::unixRequest(sock, "POST", "/echo?i=", "{\"a\":1}", "X-Session: abc\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "POST|/echo|{\"a\":1}|abc||10\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->closed);
}

TEST_F(HttpServerTest, Http10KeepAliveIsStillClosed) {
    auto r = raw("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->closed);
}

TEST_F(HttpServerTest, Http11KeepsTheConnectionUntilClose) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /echo?i=7 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = test::readReply(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, "GET|/echo||-|7|11\n");
    // The second request goes out on the same descriptor, so the first reply has to end by its own
    // framing and not by a close.
    EXPECT_FALSE(a->closed);
    ASSERT_TRUE(test::sendAll(fd, "GET /code?c=429 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto b = test::readReply(fd);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_TRUE(b->closed);
    ::close(fd);
}

// The status line repeats the version of the request, but a request line that cannot be parsed has
// none to repeat and is answered as HTTP/1.1. A handler that throws gives a plain 500 whose body
// does not show the exception's text. A bad escape in the path is refused by the server with 400
// before any route is looked up.
TEST_F(HttpServerTest, StatusLinesAndBodies) {
    struct Case {
        std::string request;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"GET /nowhere HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "404 page not found\n"},
        {"GET /empty HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", "Method Not Allowed\n"},
        {"POST /empty HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 204 No Content", ""},
        {"GET /code?c=299 HTTP/1.0\r\n\r\n", "HTTP/1.0 299 Status 299", "x\n"},
        {"GET /throw HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal Server Error", "internal error\n"},
        {"GET /echo%zz HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", "bad request\n"},
        {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
        {"GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
    };
    for (const auto& c : cases) {
        auto r = raw(c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->statusLine, c.statusLine) << c.request;
        EXPECT_EQ(r->body, c.body) << c.request;
    }
}

TEST_F(HttpServerTest, PercentEncodedPathMatchesItsRoute) {
    // %65 is the letter e, so the path decodes to /echo.
    auto r = raw("GET /%65cho HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheBodyRead) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
                                  "Connection: close\r\n\r\n"));
    // The interim 100 reply is read on its own before the body is sent. Sending the body together
    // with the header would let the test pass even if the server never asked for it.
    auto cont = test::readReply(fd);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    ASSERT_TRUE(test::sendAll(fd, "abcd"));
    auto r = test::readReply(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST|/echo|abcd|-|<none>|11\n");
    ::close(fd);
}

// A body whose coding the server cannot read has no end it can find: the
// request gets 501 and the connection is closed instead of waiting forever.
TEST_F(HttpServerTest, TransferCodingsOtherThanChunkedAreNotImplemented) {
    struct Case {
        std::string codings;  // the Transfer-Encoding lines
        int status;
        bool closed;
    } cases[] = {
        {"Transfer-Encoding: gzip\r\n", 501, true},
        {"Transfer-Encoding: gzip, chunked\r\n", 501, true},
        {"Transfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n", 501, true},
        {"Transfer-Encoding: chunked, chunked\r\n", 501, true},
        {"Transfer-Encoding: Chunked\r\n", 200, false},
    };
    // Each case sends the same well-formed chunked body, one chunk of 4 bytes and the closing
    // chunk of 0, so the coding lines alone decide the outcome. The last case shows that the name
    // is matched without regard to case and that the connection stays open after the body's end
    // was found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codings);
        int fd = test::connectUnix(sock);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.codings + "\r\n4\r\nabcd\r\n0\r\n\r\n"));
        auto r = test::readReply(fd);
        ::close(fd);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->closed, c.closed);
        if (c.status == 200) {
            EXPECT_EQ(r->body, "POST|/echo|abcd|-|<none>|11\n");
        }
    }
}

TEST_F(HttpServerTest, LimitsOnHeaderAndBody) {
    // The fixture's server runs with default limits, so it is ended before one with small limits
    // takes over the path.
    server->stop();
    th.join();
    Limits small;
    small.headerBytes = 1024;
    small.bodyBytes = 16;
    start(small);
    auto big = raw("GET /echo HTTP/1.0\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 431);
    // One byte over the limit of 16 is refused, and exactly 16 is accepted below: the limit itself
    // is still allowed.
    auto body = raw("POST /echo HTTP/1.0\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 413);
    auto fits = raw("POST /echo HTTP/1.0\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
}

TEST_F(HttpServerTest, StopEndsIdleConnectionsAndServeReturns) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Having the whole reply means the connection is idle, not in the middle of a request, when
    // the server is stopped.
    ASSERT_TRUE(test::readReply(fd));
    server->stop();  // the connection above waits for its next request
    th.join();
    EXPECT_TRUE(served.has_value());
    char c;
    // A result of 0 is an orderly close by the server.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
}

TEST_F(HttpServerTest, EachConnectionIsServedAtOnceBesideOpenOnesAndAfterEndedOnes) {
    // Connections one after another, on threads that served earlier ones.
    for (int i = 0; i < 5; ++i) {
        // These are HTTP/1.0 requests, as the 10 in the echoed body shows, so each connection has
        // ended by the time the next one is opened.
        auto r = test::unixRequest(sock, "GET", "/echo?i=" + std::to_string(i), "", "");
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "GET|/echo||-|" + std::to_string(i) + "|10\n");
    }
    // Kept-alive connections waiting for their next request hold their
    // threads; another connection is still answered at once.
    std::vector<int> open;
    for (int i = 0; i < 6; ++i) {
        int fd = test::connectUnix(sock);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(test::readReply(fd)) << i;
        open.push_back(fd);
    }
    auto r = test::unixRequest(sock, "GET", "/echo?i=late", "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET|/echo||-|late|10\n");
    for (int fd : open) ::close(fd);
}

// The length announced for HEAD is that of the body the handler produced, while the body itself is
// left out.
TEST_F(HttpServerTest, HeadGetsTheHeaderOfAGetWithoutItsBody) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    // Pipelined: a body after the HEAD reply would be read as the next reply.
    ASSERT_TRUE(test::sendAll(fd, "HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /code?c=418 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto all = readUntilClosed(fd);
    ::close(fd);
    ASSERT_TRUE(all);
    std::string headReply = "HTTP/1.1 200 OK\r\n";
    ASSERT_EQ(all->substr(0, headReply.size()), headReply) << *all;
    size_t end = all->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The handler echoes the method, so this is its output for HEAD and not for GET: 24 bytes with
    // the newline.
    std::string wouldBe = "HEAD|/echo||-|<none>|11\n";
    EXPECT_NE(all->substr(0, end).find("Content-Length: " + std::to_string(wouldBe.size())), std::string::npos)
        << *all;
    // Right after the blank line the next status line must begin. Had the body been sent,
    // "HEAD|/ech" would stand here.
    EXPECT_EQ(all->substr(end + 4, 9), "HTTP/1.1 ") << *all;
    EXPECT_NE(all->find("418"), std::string::npos);
}

// A streamed body: the header announces its length, the pieces go out as the
// handler's stream writes them, and a stream that stops short closes the
// connection, the only signal of a cut body once the header is out.
TEST_F(HttpServerTest, StreamedBodiesAnnounceTheirLengthAndEndShortByClosing) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // what the stream writes
        uint64_t length;
        std::string body;  // what the client gets before the close
    } cases[] = {
        {"short of the length", {"abc"}, 6, "abc"},
        {"nothing written", {}, 4, ""},
        {"a piece past the length is refused", {"abc", "defg"}, 6, "abc"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A path for each case, because a second registration of the same one would leave the
        // first handler answering.
        std::string path = "/stream" + std::to_string(n++);
        // The handler keeps its own copy: the server's thread may still be
        // in its last write when the client has seen the close.
        router.handle("GET " + path, [c](const Request&) {
            Response res;
            res.contentType = "application/octet-stream";
            res.streamLength = c.length;
            res.stream = [pieces = c.pieces](BodyWriter& w) {
                for (const auto& p : pieces) w.write(p);
            };
            return res;
        });
        int fd = test::connectUnix(sock);
        ASSERT_GE(fd, 0);
        // Kept alive as far as the client is concerned: only the server's close ends it.
        ASSERT_TRUE(test::sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto all = readUntilClosed(fd);
        ::close(fd);
        ASSERT_TRUE(all) << c.name;
        size_t end = all->find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name << ": " << *all;
        EXPECT_NE(all->substr(0, end).find("Content-Length: " + std::to_string(c.length)), std::string::npos)
            << *all;
        EXPECT_EQ(all->substr(end + 4), c.body) << c.name;
    }
}

// The pieces add up to exactly the announced 6 bytes, so the client can find the end of the body
// and the connection can be used again. The second request on the same descriptor proves it.
TEST_F(HttpServerTest, AWholeStreamedBodyLeavesTheConnectionForTheNextRequest) {
    router.handle("GET /stream", [](const Request&) {
        Response res;
        res.streamLength = 6;
        res.stream = [](BodyWriter& w) {
            w.write("abc");
            w.write("def");
        };
        return res;
    });
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = test::readReply(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "abcdef");
    EXPECT_EQ(a->header("Content-Length"), "6");
    EXPECT_FALSE(a->closed);
    ASSERT_TRUE(test::sendAll(fd, "GET /code?c=418 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto b = test::readReply(fd);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 418);
    ::close(fd);
}

TEST_F(HttpServerTest, AHandlerSeesTheClientHangUp) {
    std::atomic<int> state{0};  // 1: handler runs, 2: it saw the hang-up
    router.handle("GET /wait", [&](const Request& r) {
        state = 1;
        // Sampled before the wait so that a callback which is true from the start does not count:
        // state reaches 2 only when the answer changes from false to true.
        bool before = r.clientGone && r.clientGone();
        test::within(std::chrono::seconds(10), [&] { return r.clientGone(); });
        if (!before && r.clientGone()) state = 2;
        return Response::text(200, "late");
    });
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client hangs up only once the handler runs, so the close falls within the request.
    test::within(std::chrono::seconds(10), [&] { return state.load() != 0; });
    ::close(fd);
    // The handler writes to the local state, so the test waits for its verdict before going on. If
    // the hang-up goes unnoticed, state is still 1 and the check below fails.
    test::within(std::chrono::seconds(10), [&] { return state.load() != 1; });
    EXPECT_EQ(state.load(), 2);
}

// A reply that closes ends a kept-alive connection: what was sent behind the
// refused request is never read.
TEST_F(HttpServerTest, AReplyThatClosesEndsTheConnectionWhateverTheRequestAsked) {
    router.handle("GET /refuse", [](const Request&) {
        Response res = Response::text(401, "no");
        res.close = true;
        return res;
    });
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    // Both requests go out in one send, so the second may already have reached the server when it
    // closes.
    ASSERT_TRUE(test::sendAll(fd, "GET /refuse HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto all = readUntilClosed(fd);
    ::close(fd);
    ASSERT_TRUE(all) << "the server closed it";
    // An rfind limited to position 0 tests whether the text begins with this line.
    EXPECT_EQ(all->rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << *all;
    EXPECT_NE(all->find("\r\nConnection: close\r\n"), std::string::npos) << *all;
    EXPECT_EQ(all->find("GET|/echo"), std::string::npos) << "the second request was not answered";
    // The body has to be the last thing received, with nothing of a second reply behind it.
    EXPECT_EQ(all->substr(all->find("\r\n\r\n")), "\r\n\r\nno\n");
}

// Restarts the server with limits of 5 seconds and two connections, measured on a manual clock.
// The clock is a member and so is installed before SetUp starts a server thread, and TearDown has
// joined that thread before the clock is destroyed.
class HttpServerLimitsTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        router.handle("GET /slow", [this](const Request&) {
            // Tells the test that the request has reached its handler, which then holds its place
            // until release is set.
            entered = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return Response::text(200, "late");
        });
        server->stop();
        th.join();
        Limits l;
        l.requestTime = std::chrono::seconds(5);
        l.idleTime = std::chrono::seconds(5);
        l.maxConnections = 2;
        start(l);
    }
    void TearDown() override {
        release = true;  // a handler still waiting must not hold up the server's stop
        HttpServerTest::TearDown();
    }
    // Advances the clock a second at a time (calling each after every step)
    // until the server closes fd; the seconds it took, -1 when it never did.
    // The server reads the clock when it gets to it, so a close can come no
    // sooner than the limit, and a little later under load.
    int advanceUntilClosed(int fd, int maxSeconds, const std::function<void()>& each) {
        for (int s = 0; s <= maxSeconds; ++s) {
            pollfd p{fd, POLLIN, 0};
            // The 150 ms are real time, given to the server after each step to notice the new
            // clock reading and close.
            if (::poll(&p, 1, 150) > 0) {
                char c;
                // The peer's close makes the descriptor readable with nothing to read. The value
                // returned is the number of steps taken so far: with a limit of 5 seconds it is 5
                // at the earliest. A byte that does arrive is thrown away and the wait goes on.
                if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return s;
            }
            clock.advance(std::chrono::seconds(1));
            if (each) each();
        }
        return -1;
    }

    // Whether a new connection is answered within a few seconds: the server
    // frees a place a moment after the client has seen its connection end.
    bool servedAgain() {
        // Tries up to 200 times, since a refusal may only mean that the old place is not free yet.
        // Failing to connect at all ends the attempts. The probe uses HTTP/1.0, so its own
        // connection is closed after the reply and does not keep the place it tested.
        for (int i = 0; i < 200; ++i) {
            int fd = test::connectUnix(sock);
            if (fd < 0) return false;
            bool served = test::sendAll(fd, "GET /echo HTTP/1.0\r\n\r\n") && test::readReply(fd, 1000).has_value();
            ::close(fd);
            if (served) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ManualClock clock;
    // Declared after clock so that it is destroyed first and the installed clock does not outlive
    // the object it points to.
    ScopedClock installed{clock};
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
};

TEST_F(HttpServerLimitsTest, ARequestThatDoesNotArriveInTimeIsClosed) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\n"));
    // A header line every second: the trickle does not stretch the request's time.
    int after = advanceUntilClosed(fd, 30, [&] { test::sendAll(fd, "X-Slow: 1\r\n"); });
    ::close(fd);
    // If every read renewed the limit, the line sent each second would keep the connection open
    // through all 30 seconds, and the result would be -1 and fail here.
    EXPECT_GE(after, 5);
    EXPECT_LE(after, 15) << "the request time is not per read";
}

TEST_F(HttpServerLimitsTest, AnIdleKeptAliveConnectionIsClosed) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::readReply(fd));
    // Stays one second below the idle limit. The second request then has to start a new idle
    // period: if the 4 seconds still counted, the close would come after about 1 more second and
    // not after at least 5.
    clock.advance(std::chrono::seconds(4));
    ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto second = test::readReply(fd);
    ASSERT_TRUE(second) << "4 s of idleness are allowed";
    EXPECT_FALSE(second->closed);
    int after = advanceUntilClosed(fd, 20, nullptr);
    ::close(fd);
    EXPECT_GE(after, 5);
}

TEST_F(HttpServerLimitsTest, HandlersAndRepliesAreNotTimed) {
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The clock may move only once the handler runs. Before that the jump would count against the
    // time for the request to arrive.
    test::within(std::chrono::seconds(10), [&] { return entered.load(); });
    ASSERT_TRUE(entered);
    // Far beyond the 5 seconds of the request and idle limits, neither of which may cut off a
    // handler at work.
    clock.advance(std::chrono::minutes(10));
    release = true;
    auto r = test::readReply(fd);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "late\n");
}

// A client that never reads its reply: the write that moves nothing for the
// write time ends the connection, and its place with it.
TEST_F(HttpServerLimitsTest, AReplyTheClientNeverReadsEndsItsConnection) {
    server->stop();
    th.join();
    std::atomic<size_t> written{0};
    std::atomic<bool> ended{false};
    // 64 MiB, which is 1024 pieces of 64 KiB.
    const size_t total = 64u << 20;  // far more than the socket holds
    router.handle("GET /big", [&, total](const Request&) {
        Response res;
        res.streamLength = total;
        res.stream = [&, total](BodyWriter& w) {
            const std::string piece(64 * 1024, 'b');
            while (written.load() < total && w.write(piece)) written += piece.size();
            ended = true;
        };
        return res;
    });
    Limits l;
    l.requestTime = std::chrono::seconds(5);
    l.idleTime = std::chrono::seconds(5);
    l.writeTime = std::chrono::seconds(5);
    // With a single place, servedAgain() at the end can succeed only if the stuck connection has
    // given its place back.
    l.maxConnections = 1;
    start(l);
    int fd = test::connectUnix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The socket is full once nothing more goes out for a while.
    size_t seen = 0;
    for (int still = 0; still < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t now = written.load();
        // Five equal readings in a row, 100 ms apart, are taken as a full socket, and any progress
        // starts the count again. The clock stands still meanwhile, so the write limit does not
        // run out during this phase.
        still = now == seen ? still + 1 : 0;
        seen = now;
    }
    ASSERT_LT(seen, total);
    int after = -1;
    for (int s = 0; s <= 30 && after < 0; ++s) {
        // Looks before advancing, so after holds the seconds that had passed when the handler's
        // write gave up.
        if (test::within(std::chrono::milliseconds(300), [&] { return ended.load(); })) after = s;
        clock.advance(std::chrono::seconds(1));
    }
    ASSERT_GE(after, 0) << "the write never ended";
    EXPECT_GE(after, 5) << "not before the write time";
    EXPECT_LE(after, 15);
    // The client finds the body cut short by the close.
    auto rest = readUntilClosed(fd);
    ::close(fd);
    ASSERT_TRUE(rest) << "the connection was closed";
    EXPECT_LT(rest->size(), total);
    EXPECT_TRUE(servedAgain()) << "the place is free again";
}

TEST_F(HttpServerLimitsTest, ConnectionsBeyondTheCapAreClosed) {
    int a = test::connectUnix(sock), b = test::connectUnix(sock);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Both are served: each answers a request, so both are counted.
    for (int fd : {a, b}) {
        ASSERT_TRUE(test::sendAll(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(test::readReply(fd));
    }
    int c = test::connectUnix(sock);
    ASSERT_GE(c, 0);
    // Without makeRoom set, the two idle connections keep their places and the newcomer is the one
    // closed.
    EXPECT_TRUE(readUntilClosed(c)) << "a third connection is served";
    ::close(c);
    ::close(a);
    EXPECT_TRUE(servedAgain()) << "once one has ended a new connection is served again";
    ::close(b);
}

// With room made, a connection that is not being answered gives way to a
// newcomer; one being answered never does.
TEST_F(HttpServerLimitsTest, ANewcomerTakesThePlaceOfTheOldestConnectionNotBeingAnswered) {
    std::atomic<int> holding{0};
    server->stop();
    th.join();
    router.handle("GET /hold", [&](const Request&) {
        // Only ever grows, and no handler leaves before release is set, so the count equals the
        // number of requests being answered at /hold.
        ++holding;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Response::text(200, "late");
    });
    Limits l;
    l.requestTime = std::chrono::seconds(5);
    l.idleTime = std::chrono::seconds(5);
    l.maxConnections = 2;
    l.makeRoom = true;
    start(l);
    // Checks every 10 ms for about ms milliseconds and reports whether n requests have reached the
    // handler: 500 means up to 50 rounds.
    auto waitHolding = [&](int n, int ms = 10000) {
        for (int i = 0; i < ms / 10 && holding.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return holding.load() >= n;
    };
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Kept alive: once answered, each newcomer waits idle and is the next to give way.
    const std::string whole = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";

    struct Case {
        const char* name;
        std::string sent;  // what the waiting connection sent
        bool answered;     // its request was answered first (it then waits idle)
    } cases[] = {
        {"idle between requests", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a head never finished", "GET /echo HTTP/1.1\r\nHost:", false},
        {"a body never finished", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", false},
    };
    int answering = test::connectUnix(sock);
    ASSERT_GE(answering, 0);
    ASSERT_TRUE(test::sendAll(answering, hold));
    ASSERT_TRUE(waitHolding(1));
    std::vector<int> newcomers;
    for (const auto& c : cases) {
        int waiting = test::connectUnix(sock);
        ASSERT_GE(waiting, 0) << c.name;
        ASSERT_TRUE(test::sendAll(waiting, c.sent)) << c.name;
        if (c.answered) {
            ASSERT_TRUE(test::readReply(waiting)) << c.name;
        }
        int newcomer = test::connectUnix(sock);
        ASSERT_GE(newcomer, 0) << c.name;
        // Kept open on the client's side to the end, so that a place is freed by the server's
        // decision and not by the client leaving.
        newcomers.push_back(newcomer);
        ASSERT_TRUE(test::sendAll(newcomer, whole)) << c.name;
        auto r = test::readReply(newcomer);
        ASSERT_TRUE(r) << c.name << ": the newcomer is served";
        EXPECT_EQ(r->status, 200) << c.name;
        auto rest = readUntilClosed(waiting);
        ::close(waiting);
        ASSERT_TRUE(rest) << c.name << ": the waiting connection was dropped";
        // The idle case has had its reply read above, so for all three nothing but the close may
        // follow.
        EXPECT_EQ(*rest, "") << c.name << ": without an answer";
    }

    // With every place answering a request, a newcomer is closed unanswered.
    int second = -1;
    // Tries again with a new connection until both places are held by /hold requests, allowing
    // about half a second for each attempt.
    for (int i = 0; i < 20 && holding.load() < 2; ++i) {
        // The last newcomer gives way once its reply is out, which the client
        // may see a moment before the server does.
        if (second >= 0) ::close(second);
        second = test::connectUnix(sock);
        ASSERT_GE(second, 0);
        test::sendAll(second, hold);
        waitHolding(2, 500);
    }
    ASSERT_TRUE(waitHolding(2));
    int late = test::connectUnix(sock);
    ASSERT_GE(late, 0);
    test::sendAll(late, whole);  // may find the connection closed already
    auto refused = readUntilClosed(late);
    ::close(late);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "");
    release = true;
    // Both held requests get their answers after the newcomer was turned away, which shows that
    // neither place was taken from them.
    for (int fd : {answering, second}) {
        auto r = test::readReply(fd);
        ::close(fd);
        ASSERT_TRUE(r) << "a request being answered is not dropped";
        EXPECT_EQ(r->body, "late\n");
    }
    for (int fd : newcomers) ::close(fd);
}

// Only a literal loopback address is accepted: the wildcard address, an outside address and even
// the name localhost are refused.
TEST(HttpTcp, ServesOnLoopbackOnly) {
    EXPECT_FALSE(listenTCP("0.0.0.0", 0).has_value());
    EXPECT_FALSE(listenTCP("192.0.2.1", 0).has_value());
    EXPECT_FALSE(listenTCP("localhost", 0).has_value());
    // Port 0 lets the system choose a free port, which boundPort then reads back for the client.
    auto fd = listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(fd) << fd.error().message;
    auto port = boundPort(*fd);
    ASSERT_TRUE(port);
    Router rt;
    rt.handle("GET /updates/status", [](const Request&) { return Response::json(200, "{\"a\":1}"); });
    Server s(rt.handler());
    Status served;
    std::thread th([&] { served = s.serve(*fd); });
    int c = test::connectTCP(*port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(test::sendAll(c, "GET /updates/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto r = test::readReply(c);
    ::close(c);
    // The server's thread writes served and uses the local server and router by reference, so it
    // is joined before the results are checked.
    s.stop();
    th.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"a\":1}\n");
    EXPECT_TRUE(served.has_value());
}

}  // namespace
}  // namespace velor::http
