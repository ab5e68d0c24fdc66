// A scripted stand-in for the user helper's control socket that speaks raw
// bytes: each connection follows one step of a script (the last step repeats),
// so a test can answer with or without a reason phrase, late, in a trickle,
// keep the connection open, close without answering, or never read at all.
// Every request is logged with its bytes, its time and the peer's process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace velor::test {

// What the fake does on one connection; made by the named constructors.
struct FakeStep {
    std::string reply;                      // sent as it stands
    std::chrono::milliseconds delay{0};     // after the request, before the first byte
    size_t trickle = 0;                     // when set, the reply goes out this many bytes at a time,
    std::chrono::milliseconds gap{0};       // this far apart
    bool closeAtOnce = false;               // close right after accepting, reading nothing
    bool read = true;                       // false: never read the request (then hold it open)
    bool answer = true;                     // false: read the request and close unanswered
    std::chrono::milliseconds holdOpen{0};  // keep the connection this long after the reply, or until the peer closes

    static FakeStep replying(std::string bytes) {
        FakeStep s;
        s.reply = std::move(bytes);
        return s;
    }
    static FakeStep closingAtOnce() {
        FakeStep s;
        s.closeAtOnce = true;
        return s;
    }
    static FakeStep notReading(std::chrono::milliseconds hold) {
        FakeStep s;
        s.read = false;
        s.holdOpen = hold;
        return s;
    }
    static FakeStep unanswered() {
        FakeStep s;
        s.answer = false;
        return s;
    }
    FakeStep& after(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
    FakeStep& trickled(size_t bytes, std::chrono::milliseconds apart) {
        trickle = bytes;
        gap = apart;
        return *this;
    }
    FakeStep& keptOpen(std::chrono::milliseconds hold) {
        holdOpen = hold;
        return *this;
    }
};

struct LoggedRequest {
    std::string bytes;                           // head and body as received
    std::chrono::steady_clock::time_point at{};  // when the request had arrived whole
    pid_t peer = 0;                              // the sending process
};

// "HTTP/1.1 <status> <reason>\r\nContent-Length: <n>\r\n\r\n<body>"; an empty
// reason leaves the blank after the code out too.
std::string httpReply(int status, const std::string& body, const std::string& reason = "OK");

class FakeControlSocket {
public:
    FakeControlSocket(std::string path, std::vector<FakeStep> script);
    ~FakeControlSocket();  // closes every connection and removes the socket file
    FakeControlSocket(const FakeControlSocket&) = delete;
    FakeControlSocket& operator=(const FakeControlSocket&) = delete;

    bool ok() const;
    const std::string& path() const { return path_; }
    void setScript(std::vector<FakeStep> script);
    // Steps for the requests of one route, by their request line without the
    // version ("GET /status", "POST /connect?i=3"); the last one repeats. A
    // routed request is read first, so only a step's reply, delay, trickle,
    // answer and hold count; other requests follow the script.
    void route(std::string requestLine, std::vector<FakeStep> steps);
    int connections() const;
    std::vector<LoggedRequest> requests() const;
    // Waits until n requests have arrived whole; false when limit passed first.
    bool waitRequests(size_t n, std::chrono::milliseconds limit) const;

private:
    void serve(int fd);
    FakeStep stepFor(int connection) const;
    // The route's next step for this request, if it has a route.
    std::optional<FakeStep> routedStep(const std::string& request);
    // Sleeps for d; false at once when the fake is going away.
    bool pause(std::chrono::milliseconds d);

    std::string path_;
    mutable std::mutex mu_;
    mutable std::condition_variable logged_;
    std::vector<FakeStep> script_;
    std::map<std::string, std::vector<FakeStep>> routes_;
    std::map<std::string, size_t> routed_;  // requests served per route
    std::vector<LoggedRequest> log_;
    int next_ = 0;
    bool stopping_ = false;
    std::condition_variable stop_;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace velor::test
