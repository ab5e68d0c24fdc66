/*
 * Passes links from a newly started process to the running one over a Unix stream socket. handOver
 * connects, sends one JSON message and closes its writing side; serve accepts the connection, and
 * answer reads to that close, decodes the message, runs the handler and replies with one line. The
 * message carries no length, so the half-close is what ends it. All members are set before the
 * serving thread starts, and the destructor joins that thread before it closes the descriptors.
 */
#include "app/platform/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform/unix_stream.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/local_socket.h"
#include "platform/platform.h"

namespace velor::app {
namespace {

// handOver compares the whole reply with this text, newline included; a different reply or an
// empty one counts as not taken.
constexpr const char* kTaken = "ok\n";
constexpr const char* kNotOurs = "other\n";

std::string socketPath(const std::string& folder) { return folder + "/" + kInstanceSocketName; }

// A peer whose user id cannot be read counts as a stranger.
bool sameUser(int fd) {
    auto peer = platform::peerUID(fd);
    return peer && *peer == ::getuid();
}

}  // namespace

std::string encodeHandOver(const std::string& identifier, const std::vector<std::string>& urls) {
    nlohmann::json msg{{"identifier", identifier}, {"urls", nlohmann::json::array()}};
    size_t size = msg.dump().size();
    for (const auto& u : urls) {
        if (msg["urls"].size() >= kMaxHandedURLs) break;
        // Measured with the same settings as the final dump, because escapes and replaced bytes
        // change the length.
        std::string one = nlohmann::json(u).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (size + one.size() + 1 > kMaxHandOverBytes) continue;
        size += one.size() + 1;
        msg["urls"].push_back(u);
    }
    return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<HandOverMessage> decodeHandOver(const std::string& text) {
    auto j = readJSON(text);
    if (!j) return j.error();
    if (!j->is_object()) return fail("hand-over: not an object");
    HandOverMessage d;
    auto id = j->find("identifier");
    if (id == j->end() || !id->is_string()) return fail("hand-over: no identifier");
    d.identifier = id->get<std::string>();
    auto urls = j->find("urls");
    // Too many links reject the whole message instead of shortening the list; encodeHandOver stops
    // at the same bound.
    if (urls == j->end() || !urls->is_array() || urls->size() > kMaxHandedURLs) return fail("hand-over: bad urls");
    for (const auto& u : *urls) {
        if (!u.is_string()) return fail("hand-over: bad urls");
        d.urls.push_back(u.get<std::string>());
    }
    return d;
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const std::string& folder, std::string identifier,
                                                               Handler handler) {
    std::string path = socketPath(folder);
    if (path.size() > kMaxSocketPathBytes) return fail("instance socket path too long: " + path, ENAMETOOLONG);
    // Created owner-only; the mode is set again in case the mask was wider.
    LocalSocket l = listenLocal(path, {.mode = 0600, .backlog = 16, .replace = true, .ownerOnlyBind = true});
    switch (l.failed) {
        case LocalStep::none: break;
        case LocalStep::remove: return sysError("remove", path, l.code);
        case LocalStep::socket: return sysError("socket", l.code);
        case LocalStep::bind: return sysError("bind", path, l.code);
        // By now the socket file exists, so it is removed here. The error code was stored in l
        // beforehand, so unlink cannot change what is reported.
        default: ::unlink(path.c_str()); return sysError("listen", path, l.code);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        // Saved first, since closing the listener and unlinking may overwrite errno.
        int e = errno;
        l.fd.reset();
        ::unlink(path.c_str());
        return sysError("pipe", e);
    }
    std::unique_ptr<InstanceServer> s(new InstanceServer());
    s->path_ = path;
    s->identifier_ = std::move(identifier);
    s->handler_ = std::move(handler);
    s->listener_ = std::move(l.fd);
    s->wakeRead_ = Fd(wake[0]);
    s->wakeWrite_ = Fd(wake[1]);
    // Started last, because serve uses the members at once. The raw pointer stays valid when the
    // unique_ptr is moved, and the destructor joins the thread before the object goes.
    s->thread_ = std::thread([srv = s.get()] { srv->serve(); });
    return s;
}

// Waits for a handler call that is under way. The server must not be destroyed from inside its
// handler, as the thread would then join itself.
InstanceServer::~InstanceServer() {
    char one = 1;
    // The byte stays in the pipe, so a thread busy with a sender still finds it at its next poll.
    while (::write(wakeWrite_.get(), &one, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    listener_.reset();
    wakeRead_.reset();
    wakeWrite_.reset();
    ::unlink(path_.c_str());
}

void InstanceServer::serve() {
    for (;;) {
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The wake pipe is looked at before the listener, so stopping wins over senders still in
        // the backlog.
        if (n < 0 || (p[1].revents & POLLIN)) return;
        if (!(p[0].revents & POLLIN)) continue;
        Fd c = acceptLocal(listener_.get());
        if (!c.open()) continue;
        // One sender at a time, each within the read limit: a flood waits in
        // the backlog rather than costing a thread apiece.
        answer(c.get());
    }
}

void InstanceServer::answer(int fd) {
    if (!sameUser(fd)) return;
    auto got = readAll(fd, kMaxHandOverBytes, kHandOverReadLimit, Deadline::after(kHandOverReadLimit));
    // A message cut off by the size or time limit is dropped without a reply; the sender then sees
    // the connection close with nothing read and returns false.
    if (got.end != ReadEnd::closed) return;
    auto msg = decodeHandOver(got.bytes);
    if (!msg) return;
    if (msg->identifier != identifier_) {
        writeAll(fd, kNotOurs, kHandOverReadLimit, Deadline::after(kHandOverReadLimit));
        return;
    }
    // The handler's running time counts against the sender's limit, and no other sender is served
    // meanwhile.
    handler_(std::move(msg->urls));
    writeAll(fd, kTaken, kHandOverReadLimit, Deadline::after(kHandOverReadLimit));
}

bool handOver(const std::string& folder, const std::string& identifier, const std::vector<std::string>& urls,
              std::chrono::milliseconds limit) {
    Deadline deadline = Deadline::after(limit);
    // Rounded up because connectStream takes whole seconds: 1500 ms becomes 2, and 200 ms becomes
    // 1 instead of 0.
    long seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count());
    Fd conn = connectStream(socketPath(folder), seconds);
    if (!conn.open()) return false;
    const int fd = conn.get();
    // The order matters: the server's user is checked before any link is written.
    if (!sameUser(fd) || !writeAll(fd, encodeHandOver(identifier, urls), limit, deadline) ||
        ::shutdown(fd, SHUT_WR) != 0)
        return false;
    auto reply = readAll(fd, 64, limit, deadline);
    return reply.end == ReadEnd::closed && reply.bytes == kTaken;
}

}  // namespace velor::app
