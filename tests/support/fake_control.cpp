/*
 * Plays one scripted step per connection on a local socket: serve picks a step, reads and logs the
 * request, lets a route replace the step, then sends the reply whole or in pieces. The script is
 * indexed by connection number, while routes count their own requests. One mutex guards the
 * script, routes, counters, log and stop flag, and it is released before any socket read, send or
 * hold. Tests wait on the log through one condition variable, and delayed replies sleep on another
 * so that destruction can cut them short.
 */
#include "tests/support/fake_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tests/support/patience.h"

namespace velor::test {
namespace {

constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Applies to each wait for more bytes, not to the request as a whole.
constexpr int kReadLimitMs = 20000;

// Reads one request: the head, then as many body bytes as its Content-Length says.
bool readRequest(int fd, std::string& out) {
    // npos means the head is still incomplete. Once its end is found the total is fixed, so the
    // head is parsed only once.
    size_t need = std::string::npos;
    char buf[16384];
    while (out.size() < kMaxRequestBytes) {
        if (need == std::string::npos) {
            size_t end = out.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t len = 0;
                std::string head = out.substr(0, end);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                size_t at = head.find("\r\ncontent-length:");
                // 17 is the length of the searched text, CRLF included. With the head ending at
                // offset 40 and a length of 5, need is 40 + 4 + 5 = 49.
                if (at != std::string::npos) len = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                need = end + 4 + len;
            }
        }
        if (need != std::string::npos && out.size() >= need) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadLimitMs) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out.append(buf, static_cast<size_t>(n));
    }
    return false;
}

// Waits until the peer closes (or the server shuts the connection) or limit passes.
void holdOpen(int fd, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        // Asking for POLLRDHUP without POLLIN keeps unread request bytes from ending the hold
        // early.
        pollfd p{fd, POLLRDHUP, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) return;
    }
}

pid_t peerPid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return cred.pid;
}

}  // namespace

std::string httpReply(int status, const std::string& body, const std::string& reason) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
    return line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

FakeControlSocket::FakeControlSocket(std::string path, std::vector<FakeStep> script)
    : path_(std::move(path)), script_(std::move(script)) {
    // Created last because serve uses the script, mutex and counters. It takes path_, since the
    // parameter has been moved from.
    server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); }, LoopbackServer::UnixPath{path_});
}

FakeControlSocket::~FakeControlSocket() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock so that a pause between its check and its sleep can't miss the
        // wake-up.
        stopping_ = true;
    }
    stop_.notify_all();
    server_.reset();
}

bool FakeControlSocket::pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    // The predicate's value comes back, so true means the full time passed without a stop.
    return !stop_.wait_for(lk, d, [&] { return stopping_; });
}

bool FakeControlSocket::ok() const { return server_->ok(); }

void FakeControlSocket::setScript(std::vector<FakeStep> script) {
    std::lock_guard lk(mu_);
    script_ = std::move(script);
}

void FakeControlSocket::route(std::string requestLine, std::vector<FakeStep> steps) {
    std::lock_guard lk(mu_);
    routes_[requestLine] = std::move(steps);
    // Restarts the count, so replaced steps begin again at the first.
    routed_.erase(requestLine);
}

std::optional<FakeStep> FakeControlSocket::routedStep(const std::string& request) {
    size_t eol = request.find("\r\n");
    std::string line = request.substr(0, eol);
    size_t version = line.rfind(" HTTP/");
    if (version != std::string::npos) line.resize(version);
    std::lock_guard lk(mu_);
    auto it = routes_.find(line);
    if (it == routes_.end() || it->second.empty()) return std::nullopt;
    // With two steps, successive requests get indexes 0, 1, 1.
    size_t n = routed_[line]++;
    return it->second[std::min(n, it->second.size() - 1)];
}

int FakeControlSocket::connections() const { return server_->accepted(); }

std::vector<LoggedRequest> FakeControlSocket::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

bool FakeControlSocket::waitRequests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // Counts all requests logged since construction, not since this call.
    return logged_.wait_for(lk, patient(limit), [&] { return log_.size() >= n; });
}

FakeStep FakeControlSocket::stepFor(int connection) const {
    std::lock_guard lk(mu_);
    // Also keeps size() - 1 below from wrapping around on an empty script.
    if (script_.empty()) return FakeStep::replying(httpReply(200, "ok"));
    return script_[std::min<size_t>(static_cast<size_t>(connection), script_.size() - 1)];
}

void FakeControlSocket::serve(int fd) {
    int connection;
    {
        std::lock_guard lk(mu_);
        connection = next_++;
    }
    // Chosen before any byte is read, so a script step that closes at once or never reads also
    // applies to requests that have a route. Routed connections use up a script position too.
    FakeStep step = stepFor(connection);
    if (step.closeAtOnce) return;
    if (!step.read) {
        holdOpen(fd, step.holdOpen);
        return;
    }
    LoggedRequest req;
    req.peer = peerPid(fd);
    bool whole = readRequest(fd, req.bytes);
    req.at = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(mu_);
        // Logged before the delay and reply, so a test woken here can act while the answer is
        // still pending.
        log_.push_back(req);
    }
    logged_.notify_all();
    if (auto routed = routedStep(req.bytes)) step = std::move(*routed);
    if (!whole || !step.answer) return;
    if (step.delay.count() > 0 && !pause(step.delay)) return;
    // A 10-byte reply with trickle 4 goes out as 4, 4 and 2 bytes, with the gap before the second
    // and third.
    size_t chunk = step.trickle > 0 ? step.trickle : std::max<size_t>(step.reply.size(), 1);
    for (size_t off = 0; off < step.reply.size(); off += chunk) {
        if (off > 0 && step.gap.count() > 0 && !pause(step.gap)) return;
        if (!sendBytes(fd, step.reply.substr(off, chunk))) return;
    }
    holdOpen(fd, step.holdOpen);
}

}  // namespace velor::test
