// The HTTP client against scripted loopback servers: how replies are framed and
// capped, which requests it refuses to write, redirects, and every deadline a
// caller can hit, for whole replies and for streams.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "helper/net/http.h"
#include "tests/support/loopback_server.h"

namespace velor {
namespace {

using std::chrono::milliseconds;

// A server that reads one request header and answers with fixed bytes; it
// keeps what it read.
class Scripted {
public:
    // holdAfter works as a switch, not as a duration: any value above zero keeps the connection
    // open until the peer ends it, so milliseconds(1) already makes a stalled server. An empty
    // answer with a hold is a server that stays silent; an empty answer without one ends the
    // connection without a byte.
    explicit Scripted(std::string answer, milliseconds holdAfter = milliseconds(0))
        : answer_(std::move(answer)), hold_(holdAfter),
          server_([this](int fd) {
              std::string head;
              if (!test::recvHttpHeader(fd, head)) return;
              {
                  // The handler runs beside the test's own thread, which reads seen_ through
                  // seen(), so both sides take the lock.
                  std::lock_guard lk(mu_);
                  seen_ = head;
              }
              test::sendBytes(fd, answer_);
              // Holds the connection open (a stalled server) until the client or the test ends it.
              if (hold_.count() > 0) {
                  char c;
                  // Blocks until recv returns 0 for a closed connection or a negative value for an
                  // error. Bytes that arrive meanwhile are thrown away.
                  while (::recv(fd, &c, 1, 0) > 0) {
                  }
              }
          }) {}
    int port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    // Returns a copy made under the lock. It holds the request header alone, up to and including
    // its blank line; a request body is not part of it.
    std::string seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    std::string answer_;
    milliseconds hold_;
    std::mutex mu_;
    std::string seen_;
    test::LoopbackServer server_;  // last: stops before the rest goes
};

httpRequest requestTo(int port, std::string target = "/x") {
    httpRequest r;
    r.scheme = "http";
    r.host = "127.0.0.1:" + std::to_string(port);
    r.target = std::move(target);
    return r;
}

// An empty redirect text leaves redirects as ordinary replies. Any other text turns them into
// errors with exactly that message.
httpClient plainClient(milliseconds timeout = milliseconds(5000), std::string redirect = "") {
    httpClientOptions o;
    o.timeout = timeout;
    o.redirectRefused = std::move(redirect);
    return httpClient(o);
}

// Encodes the body in chunks of at most 7 bytes. "abcdefgh" becomes a chunk of size 7, a chunk of
// size 1 holding "h", and the closing zero chunk; an empty body gives the closing chunk alone.
std::string chunked(const std::string& body) {
    std::string out;
    // Stopping at off == size matters when the length is a multiple of 7: one more round would
    // write an empty slice as a chunk of size 0, which ends the body, and the closing chunk would
    // then follow as stray bytes.
    for (size_t off = 0; off < body.size(); off += 7) {
        std::string slice = body.substr(off, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", slice.size());
        out += size + slice + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(HTTPClient, BodiesOfEveryFramingAndTheCap) {
    const std::string body = "{\"hello\":\"world, a little longer than one chunk\"}";
    struct Case {
        const char* name;
        std::string answer;
        // The cap counts body bytes after decoding. The body has 49 bytes: a cap of 49 returns it
        // whole, and 48 cuts the last byte. A cap of 10 in the chunked case falls 3 bytes into the
        // second chunk, and the size lines do not count.
        size_t maxBody;
        std::string want;
        bool truncated;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 1024, body, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body), 1024, body, false},
        {"to the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 1024, body, false},
        {"exactly the cap", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         body.size(), body, false},
        {"one byte over the cap", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         body.size() - 1, body.substr(0, body.size() - 1), true},
        {"chunked over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body), 10,
         body.substr(0, 10), true},
        {"close-delimited over the cap", "HTTP/1.1 500 Oops\r\n\r\n" + body, 10, body.substr(0, 10), true},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 1024, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted server(c.answer);
        auto client = plainClient();
        auto req = requestTo(server.port());
        req.maxBody = c.maxBody;
        auto r = client.roundTrip({}, req);
        // Going over the cap is not an error: the reply succeeds with the first bytes and the
        // truncated flag set.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, c.want);
        EXPECT_EQ(r->truncated, c.truncated);
    }
}

TEST(HTTPClient, WritesTheRequestExactly) {
    Scripted server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    auto client = plainClient();
    // The target is already percent-encoded and must go out byte for byte, with %20 neither
    // decoded nor encoded again.
    auto req = requestTo(server.port(), "/v1/pair/requests/a%20b?x=1");
    req.method = "POST";
    req.headers = {{"content-type", "application/json"}, {"x-pair-secret", "s3"}};
    req.body = "null";
    ASSERT_TRUE(client.roundTrip({}, req));
    // The lower-case names come out in canonical form and in the caller's order. The client adds
    // the Content-Length itself, 4 for "null"; the body is missing here because the server records
    // the header alone.
    EXPECT_EQ(server.seen(), "POST /v1/pair/requests/a%20b?x=1 HTTP/1.1\r\nHost: " + req.host +
                                 "\r\nContent-Type: application/json\r\nX-Pair-Secret: s3\r\nContent-Length: 4\r\n"
                                 "Connection: close\r\n\r\n");
}

TEST(HTTPClient, RefusesRequestsThatWouldChangeTheirShape) {
    struct Case {
        const char* name;
        std::string target;
        // Names the client writes itself, such as Host and Content-Length, are refused from the
        // caller in any letter case, since a second copy could contradict the real one. A
        // Connection header is refused here for its value, keep-alive.
        std::vector<std::pair<std::string, std::string>> headers;
        // The default lets the rows leave the method out; the last row overrides it to smuggle in
        // a second target.
        std::string method = "GET";
    } cases[] = {
        {"space in the target", "/v1/a b", {}},
        {"CR in the target", "/v1/a\rb", {}},
        {"LF in the target", "/v1/a\nGET /evil HTTP/1.1", {}},
        {"NUL in the target", std::string("/v1/a\0b", 7), {}},
        {"tab in the target", "/v1/a\tb", {}},
        {"byte above ASCII", "/v1/\xd0\xb0", {}},
        {"DEL", "/v1/a\x7f", {}},
        {"relative target", "v1/a", {}},
        {"CRLF in a value", "/v1/a", {{"X-Pair-Secret", "s\r\nX-Evil: 1"}}},
        {"LF in a value", "/v1/a", {{"X-Pair-Secret", "s\nX-Evil: 1"}}},
        {"NUL in a value", "/v1/a", {{"X-Pair-Secret", std::string("s\0t", 3)}}},
        {"space in a name", "/v1/a", {{"X Pair", "v"}}},
        {"colon in a name", "/v1/a", {{"X:Pair", "v"}}},
        {"empty name", "/v1/a", {{"", "v"}}},
        {"Host", "/v1/a", {{"host", "elsewhere"}}},
        {"Content-Length", "/v1/a", {{"Content-Length", "0"}}},
        {"Transfer-Encoding", "/v1/a", {{"transfer-encoding", "chunked"}}},
        {"Connection", "/v1/a", {{"Connection", "keep-alive"}}},
        {"space in the method", "/v1/a", {}, "GET /v1/b"},
    };
    // One server for the whole table, so that its count of accepted connections covers every row.
    Scripted server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto client = plainClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = requestTo(server.port(), c.target);
        req.headers = c.headers;
        req.method = c.method;
        auto r = client.roundTrip({}, req);
        ASSERT_FALSE(r);
        // Position 0 means the message starts with this text, which separates a refusal by the
        // encoder from a network error.
        EXPECT_EQ(r.error().message.find("http: invalid"), 0u) << r.error().message;
        // A value's bytes never appear in the error.
        EXPECT_EQ(r.error().message.find("Evil"), std::string::npos);
    }
    // The requests were refused before dialling: not even a connection was opened.
    EXPECT_EQ(server.accepted(), 0);
}

TEST(HTTPClient, RedirectsAreRefusedOnlyWithALocation) {
    struct Case {
        std::string answer;
        // Refusal needs both a status of 301, 302, 303, 307 or 308 and a Location. A 302 without
        // one, or a 300 with one, comes back as a normal reply.
        bool refused;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 301 Moved\r\nLocation: /v1/other\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 303 See Other\r\nLocation: /v1/other\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 307 Temporary\r\nLocation: /v1/other\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 308 Permanent\r\nLocation: /v1/other\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 300 Multiple\r\nLocation: /v1/other\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Scripted server(c.answer);
        auto r = plainClient(milliseconds(5000), "no redirects").roundTrip({}, requestTo(server.port()));
        if (c.refused) {
            ASSERT_FALSE(r);
            // The option's text is the whole message, with nothing added around it.
            EXPECT_EQ(r.error().message, "no redirects");
        } else {
            ASSERT_TRUE(r) << r.error().message;
        }
    }
    // Without the option a redirect is an ordinary reply.
    Scripted server(cases[0].answer);
    auto r = plainClient().roundTrip({}, requestTo(server.port()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    // The lookup ignores letter case: the server wrote "Location".
    EXPECT_EQ(r->header("location"), "https://elsewhere/");
}

TEST(HTTPClient, DeadlinesAndCancellation) {
    // Headers that never come.
    Scripted silent("", milliseconds(1));
    {
        auto started = steadyNow();
        auto r = plainClient(milliseconds(300)).roundTrip({}, requestTo(silent.port()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(isTimeout(r.error())) << r.error().message;
        // The client's own limit and the caller's deadline give different texts, this one and
        // kDeadlineExceeded, yet isTimeout() accepts both.
        EXPECT_NE(r.error().message.find(kIOTimeout), std::string::npos);
        // The bound is wide to leave room for a slow machine; it only shows that the wait did not
        // go on far past its 300 ms.
        EXPECT_LT(steadyNow() - started, std::chrono::seconds(5));
    }
    {
        // The caller's deadline comes first.
        callContext ctx;
        // 200 ms against the client's 60 s: the earlier of the two ends the wait, and the error
        // names the one that did.
        ctx.deadline = steadyNow() + milliseconds(200);
        auto r = plainClient(milliseconds(60000)).roundTrip(ctx, requestTo(silent.port()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kDeadlineExceeded);
        EXPECT_TRUE(isTimeout(r.error()));
    }
    {
        // A body that stops halfway.
        Scripted stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", milliseconds(1));
        // The header and 4 of the 100 promised bytes arrive at once, so the limit has to cover the
        // body as well. The half body is not handed out as a reply.
        auto r = plainClient(milliseconds(300)).roundTrip({}, requestTo(stalled.port()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(isTimeout(r.error())) << r.error().message;
    }
    {
        std::stop_source stop;
        std::thread canceller([&] {
            // The pause lets the round trip get as far as waiting for the reply, so the stop has
            // to wake a blocked read. The 60 s limit is far too long to end the test first.
            std::this_thread::sleep_for(milliseconds(100));
            stop.request_stop();
        });
        callContext ctx;
        ctx.stop = stop.get_token();
        auto r = plainClient(milliseconds(60000)).roundTrip(ctx, requestTo(silent.port()));
        // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole process.
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kCanceled);
        EXPECT_TRUE(isCanceled(r.error()));
    }
    {
        // Nothing listens: the transport's own error, not a timeout.
        int port;
        {
            // The server exists only to obtain a port number. It is gone at the end of the scope,
            // so the connection attempt that follows is refused.
            Scripted gone("");
            port = gone.port();
        }
        auto r = plainClient().roundTrip({}, requestTo(port));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("connection refused"), std::string::npos) << r.error().message;
        EXPECT_FALSE(isTimeout(r.error()));
    }
}

TEST(HTTPClient, StreamsReadAsTheyArriveWithTheirOwnDeadlines) {
    // A stream that sends one chunk and then stalls.
    Scripted stream("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "6\r\nid: 7\n\r\n",
                    milliseconds(1));
    auto client = plainClient(milliseconds(50));  // the round-trip limit does not apply to streams
    // The first limit covers the wait for the headers, the second the wait inside a single read.
    streamLimits limits{milliseconds(2000), milliseconds(300)};
    auto s = client.openStream({}, requestTo(stream.port()), limits);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->status(), 200);
    EXPECT_EQ((*s)->header("content-type"), "text/event-stream");
    char buf[64];
    // The read returns as soon as the 6 bytes of the chunk are there; it does not wait to fill the
    // 64-byte buffer.
    auto got = (*s)->read(buf, sizeof buf);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::string(buf, *got), "id: 7\n");
    auto started = steadyNow();
    got = (*s)->read(buf, sizeof buf);
    ASSERT_FALSE(got);
    EXPECT_TRUE(isTimeout(got.error())) << got.error().message;
    // Shows that the read waited for its own 300 ms and not for the client's 50 ms. The margin of
    // 50 ms allows for clock differences around the start of the wait.
    EXPECT_GE(steadyNow() - started, milliseconds(250));

    // Headers that never come end at the header limit.
    Scripted silent("", milliseconds(1));
    auto none = client.openStream({}, requestTo(silent.port()), streamLimits{milliseconds(200), milliseconds(60000)});
    ASSERT_FALSE(none);
    EXPECT_TRUE(isTimeout(none.error()));

    // close() from another thread ends a read that waits.
    auto open = client.openStream({}, requestTo(stream.port()), streamLimits{milliseconds(2000), milliseconds(60000)});
    ASSERT_TRUE(open);
    // Takes the one chunk the server sends, so that the next read has nothing left and must block
    // until close().
    ASSERT_TRUE((*open)->read(buf, sizeof buf));
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(100));
        (*open)->close();
    });
    started = steadyNow();
    auto after = (*open)->read(buf, sizeof buf);
    // Joined before the checks, so that the thread no longer uses the stream when the test
    // returns.
    closer.join();
    EXPECT_LT(steadyNow() - started, std::chrono::seconds(5));
    // The chunked body was cut short: an error, never a clean end.
    EXPECT_FALSE(after);
}

TEST(HTTPClient, AHeaderThatNeverEndsBeforeTheStreamDoes) {
    // The end of the stream must end the read, not leave it asking for more
    // forever (lines ended by bare line feeds never end a header).
    struct Case {
        // The errors tell the endings apart. Bytes that stop inside a header give kUnexpectedEOF,
        // also where only the last line lacks its carriage return; a connection closed without a
        // byte gives plain kEOF. The header with bare line feeds is reported as malformed.
        std::string answer, want;
    } cases[] = {
        {"HTTP/1.1 302 Found\nLocation: /elsewhere\n\n", "malformed HTTP response: bad reason"},
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\n", kUnexpectedEOF},
        {"HTTP/1.1 200 OK\r\nContent-Le", kUnexpectedEOF},
        {"", kEOF},
    };
    for (const auto& c : cases) {
        // No hold: the server closes after its bytes, and that is the end of the stream the reader
        // has to notice.
        Scripted server(c.answer);
        auto r = plainClient().roundTrip({}, requestTo(server.port()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want) << c.answer;
    }
}

TEST(HTTPClient, AHeaderPastItsLimitIsRefused) {
    // The filler alone is 71680 bytes. The header is otherwise well formed and properly ended, so
    // its size is the only reason to refuse it.
    Scripted huge("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n");
    auto r = plainClient().roundTrip({}, requestTo(huge.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("malformed HTTP response", 0), 0u) << r.error().message;
}

// Where "Connection: close" goes: last by default, where the caller placed it,
// or nowhere for a stream; and the Content-Length after the caller's headers.
TEST(HTTPClient, TheConnectionHeaderWhereTheCallerWantsIt) {
    struct Case {
        const char* name;
        std::string method, body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Asks the encoder to add "Connection: close" at the end when the caller has not placed
        // one. A header placed by the caller stays in its position either way and is not written
        // twice.
        bool sayClose;
        std::string want;  // after the request line and Host
    } cases[] = {
        {"last by default", "GET", "", {{"User-Agent", "a"}}, true, "User-Agent: a\r\nConnection: close\r\n\r\n"},
        {"placed by the caller", "GET", "", {{"Connection", "close"}, {"User-Agent", "a"}}, true,
         "Connection: close\r\nUser-Agent: a\r\n\r\n"},
        {"placed, with the length after the caller's headers", "PUT", "{}",
         {{"Authorization", "Bearer s"}, {"connection", "close"}, {"Content-Type", "application/json"}}, true,
         "Authorization: Bearer s\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: 2\r\n\r\n{}"},
        {"none for a stream", "GET", "", {{"User-Agent", "a"}}, false, "User-Agent: a\r\n\r\n"},
        {"placed wins over none", "GET", "", {{"Connection", "close"}}, false, "Connection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These requests are encoded but not sent, so port 80 merely fills the Host line.
        httpRequest req = requestTo(80, "/t");
        req.method = c.method;
        req.body = c.body;
        req.headers = c.headers;
        req.sayClose = c.sayClose;
        auto bytes = encodeRequest(req);
        ASSERT_TRUE(bytes) << bytes.error().message;
        // An empty body on a GET writes no Content-Length line, while the PUT with "{}" gets a
        // length of 2.
        EXPECT_EQ(*bytes, c.method + " /t HTTP/1.1\r\nHost: 127.0.0.1:80\r\n" + c.want);
    }
    // The value must be exactly "close" in lower case. Other values, an empty one included, are
    // refused under the same message as a bad header name.
    for (std::string value : {"keep-alive", "Close", "close, upgrade", ""}) {
        httpRequest req = requestTo(80);
        req.headers = {{"Connection", value}};
        auto bytes = encodeRequest(req);
        ASSERT_FALSE(bytes) << value;
        EXPECT_EQ(bytes.error().message, "http: invalid header name") << value;
    }
}

// A reader over fixed bytes handed out a few at a time.
httpResponseReader readerOf(std::string bytes, size_t step) {
    // The rest of the bytes lives behind a shared pointer because the callback changes it on each
    // call; copies of the callback then go on from the same position.
    auto left = std::make_shared<std::string>(std::move(bytes));
    return httpResponseReader([left, step](char* b, size_t n) -> Result<size_t> {
        // The smallest of the buffer, the step and what is left. Twelve bytes with a step of 5 and
        // a large buffer come as 5, 5 and 2, then 0, which the reader takes as the end of the
        // stream.
        size_t k = std::min({n, step, left->size()});
        left->copy(b, k);
        left->erase(0, k);
        return k;
    });
}

TEST(HTTPResponseReader, TheStatusLineAlone) {
    struct Case {
        const char* name;
        std::string bytes;
        // The limit counts bytes including the line feed. With 10, "012345678" and its line feed
        // just fit; "0123456789" fills the limit alone and is returned cut there without an error.
        // In the long row, 13 bytes up to the space after 200 leave room for 7 of the x's.
        size_t max;
        std::string want;  // the line, or the error when failing
        bool ok;
    } cases[] = {
        {"a whole reply", "HTTP/1.1 204 No Content\r\n\r\n", 4096, "HTTP/1.1 204 No Content\r", true},
        {"a line and nothing more", "HTTP/1.1 204\n", 4096, "HTTP/1.1 204", true},
        {"ended before a line feed", "HTTP/1.1 204", 4096, kEOF, false},
        {"nothing at all", "", 4096, kEOF, false},
        {"a line past the limit", "HTTP/1.1 200 " + std::string(100, 'x') + "\r\n", 20, "HTTP/1.1 200 xxxxxxx", true},
        {"the line feed just past the limit", "0123456789\n", 10, "0123456789", true},
        {"the line feed just within", "012345678\n", 10, "012345678", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time, a few, and everything at once: where the reads happen to split the
        // line must not alter the result.
        for (size_t step : {size_t(1), size_t(3), size_t(1 << 16)}) {
            auto rd = readerOf(c.bytes, step);
            auto line = rd.readStatusLine(c.max);
            // Asserted first, because the next line reads either the value or the error and needs
            // the right one to be present.
            ASSERT_EQ(line.has_value(), c.ok) << step;
            EXPECT_EQ(c.ok ? *line : line.error().message, c.want) << step;
        }
    }
    // Nothing is taken off: the header is still there to read.
    auto rd = readerOf("HTTP/1.1 206 Partial\r\nContent-Length: 2\r\n\r\nab", 5);
    ASSERT_TRUE(rd.readStatusLine(4096));
    // Works because readStatusLine() only looks at the bytes it buffered. Had it consumed the
    // line, the header would now begin at Content-Length.
    ASSERT_TRUE(rd.readHeader());
    EXPECT_EQ(rd.status(), 206);
    char body[4];
    auto got = rd.readBody(body, sizeof body);
    ASSERT_TRUE(got);
    // The Content-Length of 2 ends the body although the buffer has room for 4.
    EXPECT_EQ(std::string(body, *got), "ab");
}

// The code counts only after the protocol, so a line that begins with 204 does not match. What
// follows the code is not compared: 2040 matches 204 as well. The reason text may be missing.
TEST(HTTPResponseReader, StatusLineCarries) {
    struct Case {
        const char* line;
        const char* code;
        bool want;
    } cases[] = {
        {"HTTP/1.1 204 No Content", "204", true},
        {"HTTP/1.1 204", "204", true},
        {"HTTP/1.1 200 OK", "204", false},
        {"HTTP/1.1 2040 Odd", "204", true},
        {"204 HTTP/1.1", "204", false},
        {"", "204", false},
    };
    for (const auto& c : cases) EXPECT_EQ(httpResponseReader::statusLineCarries(c.line, c.code), c.want) << c.line;
}

// The request is written and nothing of the reply read: the caller reads it,
// and a transport's error comes as it came.
TEST(HTTPClient, SendLeavesTheReplyToTheCaller) {
    // The promised 100 bytes never come, so a send() that read the whole reply could not succeed
    // here.
    Scripted server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", milliseconds(1));
    auto client = plainClient(milliseconds(1));  // the client's own timeout is not send's
    auto x = client.send({}, requestTo(server.port()), milliseconds(3000));
    ASSERT_TRUE(x) << x.error().message;
    // send() returns the connection and the reader together; reading the header is the caller's
    // step, and status() and header() have their values after it.
    ASSERT_TRUE(x->reply->readHeader());
    EXPECT_EQ(x->reply->status(), 200);
    EXPECT_EQ(x->reply->header("Content-Length"), "100");
    // The connection still carries a deadline after send() returns, so the caller's own reads do
    // not wait without limit.
    EXPECT_NE(x->stream->conn().deadline(), MonoTime::max());

    int gone;
    {
        test::LoopbackServer nobody([](int) {});
        gone = nobody.port();
    }
    callContext ctx;
    // No limit is passed to this send(), so the caller's context supplies the bound.
    ctx.deadline = steadyNow() + std::chrono::seconds(5);
    auto refused = client.send(ctx, requestTo(gone));
    ASSERT_FALSE(refused);
    // The dial error arrives word for word, without a prefix from the client.
    EXPECT_EQ(refused.error().message, "dial tcp 127.0.0.1:" + std::to_string(gone) + ": connection refused");
}

TEST(HTTPClient, AConnectionHandedOverIsDialledOnce) {
    Scripted server("HTTP/1.1 204 No Content\r\n\r\n");
    auto conn = dialTCP("127.0.0.1", server.port(), callContext{});
    ASSERT_TRUE(conn) << conn.error().message;
    httpClientOptions o;
    // The connection moves into the dial option, which gives it out a single time. After this the
    // local conn no longer owns a usable connection.
    o.dial = dialed(std::move(*conn));
    httpClient client(o);
    auto r = client.roundTrip({}, requestTo(server.port()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 204);
    auto again = client.roundTrip({}, requestTo(server.port()));
    ASSERT_FALSE(again);
    // The second round trip fails instead of quietly dialling anew, which matters to a caller that
    // chose this very connection.
    EXPECT_EQ(again.error().message, "http: the connection was handed over already");
    // The one connection is the one the test dialled itself.
    EXPECT_EQ(server.accepted(), 1);
}

// The first letter and each letter after a hyphen become upper case and the others lower case,
// whatever the input had. An empty part, as in "x--y", keeps both of its hyphens.
TEST(HTTPClient, CanonicalHeaderKeys) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"x-pair-secret", "X-Pair-Secret"}, {"X-PAIR-SECRET", "X-Pair-Secret"}, {"idempotency-key", "Idempotency-Key"},
        {"content-type", "Content-Type"},   {"a", "A"},                        {"x--y", "X--Y"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velor
