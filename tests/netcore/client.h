// Blocking test clients for the engine: TCP with timeouts, SOCKS5, HTTP, and
// small loopback servers; plus starting the engine executable on a document.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/netcore/documents.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"

namespace velor::test {

// Owns one descriptor, with -1 for none. The move operations rule out copying, so no two objects
// close the same number.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // The old descriptor passes to the source and is closed when that object dies.
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

// Connects over IPv4 and returns an empty Fd on failure. If no socket could be made, connect()
// fails on -1 and ends the same way.
inline Fd dialTcp(const std::string& host, int port, int timeoutMs = 3000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. The limit
    // applies to each later send and receive, not to a whole exchange.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return Fd();
    }
    return Fd(fd);
}

inline bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the test process. A partial send moves off on and the loop sends the rest.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Returns fewer than n bytes on end of stream, error or timeout, so callers must check the size.
// It doesn't read past n, which leaves later bytes for the next call.
inline std::string recvN(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Reads byte by byte so that nothing after the newline is consumed. The newline stays in the
// result; its absence shows that the stream ended or timed out first.
inline std::string recvLine(int fd) {
    std::string out;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (c == '\n') break;
    }
    return out;
}

// A receive timeout ends the loop just as the end of the stream does, and the caller can't tell
// them apart.
inline std::string recvAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t got;
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
}

// True when the peer ends the connection (EOF or reset) within `ms`.
inline bool closedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // Pending data counts as still open, and one byte of it is consumed by the check.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A field left at -1 marks a step that wasn't reached; auth also stays -1 when the server chooses
// no authentication.
struct SocksResult {
    int method = -1;  // the method the server chose (0xFF: none acceptable)
    int auth = -1;    // the sub-negotiation status, 0 when accepted
    int reply = -1;   // the CONNECT reply code
};

// A SOCKS5 CONNECT; an empty user offers only "no authentication".
inline SocksResult socksConnect(int fd, const std::string& user, const std::string& pass, const std::string& host, int port,
                                bool asName = true) {
    SocksResult r;
    sendAll(fd, user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x01\x02", 3));
    std::string m = recvN(fd, 2);
    if (m.size() != 2) return r;
    // The unsigned cast makes 0xFF read as 255; as a signed char it would be -1, the mark for no
    // answer.
    r.method = static_cast<uint8_t>(m[1]);
    if (r.method == 0xFF) return r;
    if (r.method == 2) {
        // Each length is one byte, so user and pass may hold at most 255 bytes.
        std::string a = std::string("\x01", 1) + static_cast<char>(user.size()) + user + static_cast<char>(pass.size()) + pass;
        sendAll(fd, a);
        std::string s = recvN(fd, 2);
        if (s.size() != 2) return r;
        r.auth = static_cast<uint8_t>(s[1]);
        if (r.auth != 0) return r;
    }
    std::string req("\x05\x01\x00", 3);
    in_addr v4{};
    // A host that doesn't parse as IPv4 goes as a name even when asName is false.
    if (!asName && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        req += '\x01';
        req.append(reinterpret_cast<const char*>(&v4), 4);
    } else {
        req += '\x03';
        req += static_cast<char>(host.size());
        req += host;
    }
    // The port goes high byte first: 40482 becomes 0x9e, 0x22.
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xFF);
    sendAll(fd, req);
    // A reply with an IPv4 bound address is 10 bytes; a shorter one still yields its code if two
    // bytes came.
    std::string rep = recvN(fd, 10);
    if (rep.size() >= 2) r.reply = static_cast<uint8_t>(rep[1]);
    return r;
}

struct HttpReply {
    int status = 0;
    std::string head, body;
};

// Without a blank line the whole text becomes the head and the body stays empty. The status is
// read at offset 9, after "HTTP/1.1 ", and stays 0 when the text is too short.
inline HttpReply parseHttp(const std::string& raw) {
    HttpReply r;
    auto end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    return r;
}

// One request to the engine's local API (or any HTTP/1.1 server) on 127.0.0.1.
inline HttpReply httpCall(int port, const std::string& method, const std::string& path, const std::string& bearer,
                          const std::string& body = "") {
    Fd fd = dialTcp("127.0.0.1", port);
    if (!fd) return {};
    // Connection: close makes the server end the stream, which is how recvAll() knows the reply is
    // complete.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
    // A PUT with no body still states a length of 0.
    if (!body.empty() || method == "PUT") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    sendAll(fd.fd, req);
    return parseHttp(recvAll(fd.fd));
}

// A loopback TCP server on its own thread; each connection is handed to `serve`.
class LocalServer {
public:
    LocalServer(const std::string& host, int port, std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        // On failure no thread starts and nothing is thrown; the caller has to ask ok().
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
        if (ok_) thread_ = std::thread([this] { loop(); });
    }
    ~LocalServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accept thread is joined first because it alone adds to workers_; after that the list
        // can't change under the loop below. Destruction then waits for each handler to return.
        if (thread_.joinable()) thread_.join();
        for (auto& t : workers_) t.join();
    }
    bool ok() const { return ok_; }
    int accepted() const { return accepted_; }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ++accepted_;
            workers_.emplace_back([this, c] {
                timeval tv{5, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                // The worker closes c afterwards, so serve must not close it. A read in it gives
                // up after 5 seconds without data.
                serve_(c);
                ::close(c);
            });
        }
    }
    std::function<void(int)> serve_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

// Echoes everything until the peer closes.
inline void echo(int fd) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        if (!sendAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
}

// The engine executable run on a document, inside the caller's namespace.
struct EngineRun {
    // Declared before proc, so it is destroyed after it and the process goes before its folder
    // does.
    TempDir dir;
    std::unique_ptr<Spawned> proc;
    std::string output() const { return proc ? proc->output() : ""; }
};

// Returns null only when the process can't be started. A waitOn of 0 skips the wait for a port.
inline std::unique_ptr<EngineRun> startEngine(const json& doc, bool relay, int waitOn) {
    auto run = std::make_unique<EngineRun>();
    writeFile(run->dir / "session.json", doc.dump(2));
    std::map<std::string, std::string> env;
    if (relay) env["NETCORE_TEST_RELAY"] = "1";
    auto p = Spawned::start({binDir() + "/netcore", "run", "-c", run->dir / "session.json"}, env, run->dir / "output.txt");
    if (!p) return nullptr;
    run->proc = std::move(*p);
    if (waitOn > 0 && !waitPort(waitOn, 8000)) return run;  // the caller checks the port itself
    return run;
}

// Counts lines, not occurrences: a line that holds needle twice adds one. A last line without a
// newline counts too.
inline int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string::npos) ++n;
        start = end + 1;
    }
    return n;
}

}  // namespace velor::test
