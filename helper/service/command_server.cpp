#include "helper/service/command_server.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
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
    if (listenFD_ >= 0) ::close(listenFD_);
}

Status CommandServer::listen(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return sysError("listen unix", path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastSysError("remove", path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return lastSysError("listen unix", path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return sysError("listen unix", path, err);
    }
    // Any local user may connect; each command is authorized on its own.
    if (::chmod(path.c_str(), 0666) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return sysError("chmod", path, err);
    }
    path_ = path;
    listenFD_ = fd;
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
        int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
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
        // Who is calling decides where the connection may find room.
        auto uid = platform::peerUID(fd);
        if (!uid) {
            ::close(fd);
            continue;
        }
        Peer peer{static_cast<uint32_t>(*uid), false};
        peer.trusted = trustedPeer(peer.uid);
        {
            std::lock_guard lk(mu_);
            if (closed_) {
                ::close(fd);
                break;
            }
            if (!admit(peer)) {
                ::close(fd);
                continue;
            }
            open_.insert(fd);
        }
        auto finish = [this, fd, peer] {
            std::lock_guard lk(mu_);
            leave(peer);
            open_.erase(fd);
            ::close(fd);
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
    if (listenFD_ >= 0) ::shutdown(listenFD_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    if (!path_.empty()) ::unlink(path_.c_str());
}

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
        if (!n || *n == 0) return;
        if (!reserve(peer, *n)) return;
        held += *n;
        std::string_view fresh(chunk, *n);
        buf.append(fresh);
        auto step = scanner.feed(fresh);
        if (step == JSONObjectScanner::Step::bad) return;
        if (step == JSONObjectScanner::Step::done) break;
        if (buf.size() >= settings_.maxCommandBytes) return;
    }
    auto cmd = decodeCommand(std::string_view(buf.data(), scanner.end()));
    std::string().swap(buf);
    release(peer, std::exchange(held, 0));
    if (!cmd) return;

    Reply reply = runCommand(app_, peer.uid, consoleUID, *cmd, settings_);
    (void)conn.writeAll(encodeReply(reply));
}

}  // namespace velor
