#include "helper/service/command_server.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "helper/account/center_profile.h"
#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/clear_logs.h"
#include "helper/net/conn.h"
#include "helper/owner.h"
#include "helper/service/daemon_owner.h"
#include "helper/service/engine_owner.h"
#include "helper/tunnel/engine_config.h"
#include "helper/tunnel/guard.h"
#include "platform/platform.h"

namespace velor {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validSecret(const std::string& s) {
    if (s.size() < 48 || s.size() > 128 || s.size() % 2 != 0) return false;
    for (char c : s)
        if (!isHex(c)) return false;
    return true;
}

// The index as the engine calls take it; -1 for anything no list can hold.
int narrowIndex(int64_t index) { return index < 0 || index > INT_MAX ? -1 : static_cast<int>(index); }

void fillFromGuard(App& app, Reply& r) {
    GuardStatus g = guardStatus(app);
    r.Protected = g.enabled;
    r.ProtectionArmed = g.inForce;
}

void fillRunState(App& app, Reply& r) {
    std::lock_guard lk(app.mu);
    r.Running = app.running;
    r.Active = app.active;
}

Status opStart(App& app, uint32_t peer, uint32_t console, const Command& cmd) {
    auto doc = daemonEngineConfig(app, cmd);
    if (!doc) return doc.error();
    bool bound;
    {
        std::lock_guard lk(app.mu);
        bound = app.ownerSet;
    }
    // The checks passed: the caller becomes the owner whether or not the engine comes up.
    if (!bound) {
        if (auto st = bindDaemonOwner(app, peer != 0 ? peer : console); !st) return st;
    }
    return startEngine(app, narrowIndex(cmd.Index), *doc);
}

Status opStop(App& app) {
    stopEngine(app);
    if (!app.guard) return {};
    return app.guard->release(false);
}

Status opProtection(App& app, const Command& cmd) {
    bool engine, ready;
    {
        std::lock_guard lk(app.mu);
        engine = app.running || app.cmd != nullptr;
        ready = app.centerProfileReady;
    }
    if (engine) return fail("отключите соединение перед изменением защиты");
    if (!app.guard) return fail("packet-filter guard is not running");
    if (!cmd.Enabled) return app.guard->release(true);
    if (!ready) return fail("сначала примените проверенный профиль центра");
    auto channels = app.guard->protectionChannels();
    if (!channels) return channels.error();
    if (auto st = app.guard->protectedInterfaceAvailable(); !st) return st;
    return app.guard->enable(*channels);
}

Status opResetOwner(App& app) {
    if (auto st = invalidateConsoleProfile(app); !st) return st;
    std::string path = daemonOwnerPath(app);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastSysError("remove", path);
    std::lock_guard lk(app.mu);
    app.ownerSet = false;
    app.ownerUID = 0;
    return {};
}

}  // namespace

Result<std::string> daemonEngineConfig(App& app, const Command& cmd) {
    bool ready;
    {
        std::lock_guard lk(app.mu);
        ready = app.centerProfileReady;
    }
    if (!ready && !build::labEnabled()) return fail("сначала примените подтверждённый профиль центра");
    if (cmd.Config) return fail("произвольные настройки сетевого модуля запрещены");
    auto list = app.channels();
    if (cmd.Index < 0 || !list || static_cast<uint64_t>(cmd.Index) >= list->size()) return fail("канал не найден");
    if (!validSecret(cmd.Secret)) return fail("повреждён пароль локального управления");
    app.engineSecret = cmd.Secret;
    return engineConfig(app, static_cast<int>(cmd.Index));
}

Reply daemonStatus(App& app, uint32_t peer, uint32_t console, const std::string& version) {
    Reply r;
    r.OK = true;
    r.Version = version;
    r.PersistentCenterRoute = true;
    r.CenterRouting = true;
    if (auto st = authorizeDaemonCommand(app, peer, console, "status"); !st) {
        r.OK = false;
        r.Error = st.error().message;
        return r;
    }
    auto list = app.channels();
    if (list) r.Channels = publicChannels(*list);
    fillFromGuard(app, r);
    fillRunState(app, r);
    return r;
}

Reply runCommand(App& app, uint32_t peer, const std::function<uint32_t()>& consoleOwner, const Command& cmd,
                 const CommandServerSettings& s) {
    auto consoleNow = [&] { return consoleOwner ? consoleOwner() : 0u; };
    auto refusal = [&](const Error& e) {
        Reply refused;
        refused.Version = s.version;
        refused.Error = e.message;
        return refused;
    };
    uint32_t console = consoleNow();
    // A peer that may do nothing is answered at once, never behind a running op.
    if (auto st = authorizeDaemonCommand(app, peer, console, cmd.Op); !st) return refusal(st.error());
    std::unique_lock<std::mutex> serial;
    if (cmd.Op != "status") {
        serial = std::unique_lock(app.commandMu);
        // The console user or the owner may have changed while the op waited.
        console = consoleNow();
        if (auto st = authorizeDaemonCommand(app, peer, console, cmd.Op); !st) return refusal(st.error());
    }

    Reply r;
    r.OK = true;
    r.Version = s.version;
    if (cmd.Op != "status") event(app.log.get(), "info", "команда", {{"op", cmd.Op}, {"канал", static_cast<long long>(cmd.Index)}});

    Status result;
    auto journalFailure = [&] {
        if (!result) event(app.log.get(), "error", "команда_не_выполнена", {{"op", cmd.Op}, {"ошибка", result.error()}});
    };
    const std::string& op = cmd.Op;
    if (op == "status") {
        r = daemonStatus(app, peer, console, s.version);
    } else if (op == "start") {
        result = opStart(app, peer, console, cmd);
        journalFailure();
    } else if (op == "stop") {
        result = opStop(app);
    } else if (op == "select") {
        result = selectChannel(app, narrowIndex(cmd.Index));
        journalFailure();
    } else if (op == "profile") {
        auto installed = installCenterProfile(app, callContext{}, peer, openCenterChannelSession, cmd);
        if (installed) r.Channels = publicChannels(*installed);
        else result = installed.error();
    } else if (op == "center_api") {
        auto api = daemonCenterAPI(app, callContext{}.within(s.centerAPILimit), peer, openCenterChannelSession, cmd);
        if (api) r.API = std::move(*api);
        else result = api.error();
    } else if (op == "clear_logs") {
        result = clearJournals(app);
    } else if (op == "protection") {
        result = opProtection(app, cmd);
    } else if (op == "dump_engine") {
        (void)dump(app.engineLog.get(), cmd.Reason);
    } else if (op == "reset_owner") {
        result = opResetOwner(app);
    } else if (op == "credential_read") {
        auto cred = readDeviceCredential(app, peer);
        if (cred) {
            r.Token = cred->token;
            r.TokenStored = cred->stored;
        } else {
            result = cred.error();
        }
    } else if (op == "credential_write") {
        result = writeDeviceCredential(app, peer, cmd.Token, cmd.FreshLogin);
        if (result && cmd.Token.empty()) result = invalidateConsoleProfile(app);
    } else {
        result = fail("неизвестная команда");
    }
    if (!result) {
        r.OK = false;
        r.Error = result.error().message;
    }
    if (op != "status") {
        fillFromGuard(app, r);
        if (r.OK) fillRunState(app, r);
    }
    return r;
}

CommandServer::CommandServer(App& app, CommandServerSettings s)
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
