// A SOCKS5 server on loopback for tests of the engine's clients: it speaks the
// user-name and password method, can be told to misbehave at each step, and
// either answers the tunnelled request with fixed bytes or carries it to a
// loopback port.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/loopback_server.h"

namespace velor::test {

struct FakeSocksOptions {
    std::string user = "velor";
    std::string password = "secret";
    std::string methodReply = std::string("\x05\x02", 2);  // answer to the greeting
    int connectCode = 0;                                   // second byte of the CONNECT reply
    int boundType = 1;                                     // address type of the bound address (1, 3, 4 or other)
    // After a good CONNECT: these bytes are sent and the connection closed ...
    std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    // ... unless "host:port" of the request is listed here: then it is carried to that loopback port.
    std::map<std::string, int> forward;
    bool silentAfterConnect = false;  // never answer the tunnelled request
};

class FakeSocks {
public:
    explicit FakeSocks(FakeSocksOptions o = {});
    int port() const { return server_->port(); }
    std::string lastTarget();
    int authFailures() const { return authFailures_.load(); }
    int connects() const { return connects_.load(); }
    // The tunnelled request bytes seen last (up to the end of its header).
    std::string lastRequest();

private:
    void serve(int fd);
    FakeSocksOptions o_;
    std::mutex mu_;
    std::string lastTarget_, lastRequest_;
    std::atomic<int> authFailures_{0}, connects_{0};
    std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

}  // namespace velor::test
