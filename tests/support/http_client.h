// A tiny HTTP client over raw sockets for tests: it writes requests byte for
// byte as given, so tests can send what no well-behaved client would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velor::test {

struct HttpReply {
    int status = 0;
    std::string statusLine;  // "HTTP/1.1 200 OK"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server closed the connection after the reply
    std::string header(const std::string& name) const;  // first value, "" when absent
};

// A connected socket, -1 on failure.
int connectUnix(const std::string& path);
int connectTCP(uint16_t port);
// A connection to 127.0.0.1:port whose socket belongs to uid, as one the
// application running as that user opens (the socket is made by a child
// running as uid and handed back; the caller must be root). -1 on failure.
int connectTCPAs(unsigned uid, uint16_t port);
bool sendAll(int fd, const std::string& data);
// Reads one reply (Content-Length framed, or to the end of the stream). Nothing
// when no complete reply arrived within timeoutMs.
std::optional<HttpReply> readReply(int fd, int timeoutMs = 10000);

// One request per connection the way the application sends it: HTTP/1.0 with
// Host, Content-Type: application/json and Content-Length, read to the end.
std::optional<HttpReply> unixRequest(const std::string& socketPath, const std::string& method,
                                     const std::string& target, const std::string& body = "",
                                     const std::string& extraHeaders = "");

}  // namespace velor::test
