// A TCP server on 127.0.0.1 (or a Unix stream socket) for tests: every
// accepted connection is handed to the handler on a thread of its own. Destroying the server closes the listener,
// shuts every open connection down and waits for the handlers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velor::test {

class LoopbackServer {
public:
    // port 0 picks a free port. The handler owns nothing: the server closes the
    // connection after the handler returns.
    explicit LoopbackServer(std::function<void(int fd)> handler, int port = 0, const char* address = "127.0.0.1");
    // A Unix stream socket at path (a file there is replaced; removed again
    // when the server goes).
    struct UnixPath {
        std::string path;
    };
    LoopbackServer(std::function<void(int fd)> handler, UnixPath path);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    bool ok() const { return listenFd_ >= 0; }
    int accepted() const { return accepted_.load(); }

private:
    void acceptLoop();
    void startAccepting(int fd);
    std::string unixPath_;
    std::function<void(int)> handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Blocking helpers for handlers.
bool sendBytes(int fd, const std::string& bytes);
bool recvBytes(int fd, std::string& out, size_t n);
// Reads until the blank line that ends an HTTP header (inclusive); false at EOF first.
bool recvHttpHeader(int fd, std::string& out);
// Copies bytes both ways between two sockets until either side ends.
void spliceSockets(int a, int b);
// A connected socket to 127.0.0.1:port, or -1.
int dialLoopbackPort(int port);

}  // namespace velor::test
