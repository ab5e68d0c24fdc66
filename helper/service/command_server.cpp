#include "helper/service/command_server.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/local_socket.h"
#include "helper/app.h"
#include "helper/net/conn.h"
#include "helper/owner.h"
#include "helper/service/operations.h"
#include "platform/platform.h"

namespace velor {

CommandServer::CommandServer(ServiceApp& app, CommandServerSettings s)
    : consoleUID(currentConsoleUID), app_(app), settings_(std::move(s)) {}

CommandServer::~CommandServer() {
    close();
    listener_.reset();
}

Status CommandServer::listen(const std::string& path) {
    // Any local user may connect; each command is authorized on its own.
    LocalSocket l = listenLocal(path, {.mode = 0666, .backlog = 128, .replace = true});
    switch (l.failed) {
        case LocalStep::none: break;
        case LocalStep::remove: return sysError("remove", path, l.code);
        case LocalStep::chmod: ::unlink(path.c_str()); return sysError("chmod", path, l.code);
        default: return sysError("listen unix", path, l.code);
    }
    path_ = path;
    listener_ = std::move(l.fd);
    return {};
}

bool CommandServer::trustedPeer(uint32_t uid) {
    if (uid == 0) return true;
    if (consoleUID && uid == consoleUID()) return true;
    std::lock_guard lk(app_.mu);
    return app_.ownerSet && app_.ownerUID == uid;
}

bool CommandServer::admit(const Peer& p) {
    Budget& b = budgetOf(p);
    const size_t total = p.trusted ? settings_.trustedConnections : settings_.connections;
    const size_t perUser = p.trusted ? settings_.trustedPerUser : settings_.connectionsPerUser;
    size_t& mine = b.perUser[p.uid];
    if (b.open >= total || mine >= perUser) {
        if (mine == 0) b.perUser.erase(p.uid);
        return false;
    }
    ++b.open;
    ++mine;
    return true;
}

void CommandServer::leave(const Peer& p) {
    Budget& b = budgetOf(p);
    --b.open;
    if (--b.perUser[p.uid] == 0) b.perUser.erase(p.uid);
}

bool CommandServer::reserve(const Peer& p, size_t bytes) {
    std::lock_guard lk(mu_);
    Budget& b = budgetOf(p);
    const size_t limit = p.trusted ? settings_.trustedPendingBytes : settings_.pendingBytes;
    if (bytes > limit - std::min(limit, b.bytes)) return false;
    b.bytes += bytes;
    return true;
}

void CommandServer::release(const Peer& p, size_t bytes) {
    std::lock_guard lk(mu_);
    budgetOf(p).bytes -= bytes;
}

void CommandServer::serve() {
    for (;;) {
        Fd accepted = acceptLocal(listener_.get());
        if (!accepted.open()) {
            {
                std::lock_guard lk(mu_);
                if (closed_) break;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EBADF || errno == EINVAL) break;
            // Out of descriptors: the connections already open go on being served meanwhile.
            sleepFor(std::chrono::milliseconds(10));
            continue;
        }
        const int fd = accepted.get();
        // Who is calling decides where the connection may find room.
        auto uid = platform::peerUID(fd);
        if (!uid) {
            end(ConnectionEnd::peerUnknown);
            continue;
        }
        Peer peer{static_cast<uint32_t>(*uid), false};
        peer.trusted = trustedPeer(peer.uid);
        {
            std::lock_guard lk(mu_);
            if (closed_) break;
            if (!admit(peer)) {
                end(ConnectionEnd::noRoom);
                continue;
            }
            open_.insert(fd);
        }
        // Closed under mu_ once off open_, so that close() never shuts down a
        // descriptor that has gone to another connection meanwhile.
        auto conn = std::make_shared<Fd>(std::move(accepted));
        auto finish = [this, conn, peer] {
            std::lock_guard lk(mu_);
            leave(peer);
            open_.erase(conn->get());
            conn->reset();
        };
        connections_.add();
        bool started = threads_.start([this, fd, peer, finish] {
            // The thread may have served another connection: nothing of its TLS errors carries over.
            ERR_clear_error();
            serveConnection(fd, peer);
            finish();
            connections_.done();
        });
        if (!started) {
            // No thread to be had: this one goes unanswered, the others are served.
            end(ConnectionEnd::noThread);
            finish();
            connections_.done();
        }
    }
    connections_.wait();
}

void CommandServer::close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (listener_.open()) ::shutdown(listener_.get(), SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void CommandServer::end(ConnectionEnd how) { ended_[static_cast<size_t>(how)].fetch_add(1); }

void CommandServer::serveConnection(int fd, const Peer& peer) {
    // The descriptor stays the server's: close() shuts it down from another
    // thread, and the accept loop closes it once this returns.
    netConn conn(fd, path_, "unix");
    struct Lent {
        netConn& conn;
        ~Lent() { (void)conn.release(); }
    } lent{conn};
    conn.setDeadline(steadyNow() + settings_.deadline);
    conn.setPollSlice(settings_.pollSlice);

    // One object, read as it arrives and looked at once per byte; garbage, too
    // deep a nesting, an overlong command, more than the budget holds, silence
    // past the deadline or a hang-up ends the connection without a reply.
    std::string buf;
    size_t held = 0;  // bytes of the budget this connection holds
    struct Held {
        CommandServer& server;
        const Peer& peer;
        size_t& bytes;
        ~Held() { server.release(peer, bytes); }
    } holding{*this, peer, held};
    JSONObjectScanner scanner;
    char chunk[65536];
    for (;;) {
        auto n = conn.readSome(chunk, std::min(sizeof chunk, settings_.maxCommandBytes - buf.size()));
        if (!n) return end(isTimeout(n.error()) ? ConnectionEnd::timedOut : ConnectionEnd::readFailed);
        if (*n == 0) return end(ConnectionEnd::hungUp);
        if (!reserve(peer, *n)) return end(ConnectionEnd::overBudget);
        held += *n;
        std::string_view fresh(chunk, *n);
        buf.append(fresh);
        auto step = scanner.feed(fresh);
        if (step == JSONObjectScanner::Step::bad) return end(ConnectionEnd::badJSON);
        if (step == JSONObjectScanner::Step::done) break;
        if (buf.size() >= settings_.maxCommandBytes) return end(ConnectionEnd::tooLarge);
    }
    auto cmd = decodeCommand(std::string_view(buf.data(), scanner.end()));
    std::string().swap(buf);
    release(peer, std::exchange(held, 0));
    if (!cmd) return end(ConnectionEnd::badCommand);

    Reply reply = runCommand(app_, peer.uid, consoleUID, *cmd, settings_);
    if (!conn.writeAll(encodeReply(reply))) return end(ConnectionEnd::writeFailed);
    return end(ConnectionEnd::replied);
}

}  // namespace velor
