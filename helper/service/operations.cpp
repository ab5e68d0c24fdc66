/*
 * Runs the service's commands one at a time, "status" excepted, and turns each outcome into a
 * Reply. runCommand authorizes the peer, takes commandMu, authorizes again with a fresh console
 * user, then branches on the op name; a failure travels back as a Status whose message ends up in
 * Reply.Error. Start, stop, protection and owner reset are composed here, while the other ops
 * mostly hand over to the modules they call. app.mu is held just for short reads and writes of
 * shared state such as running, cmd and the owner, whereas commandMu keeps whole ops from
 * interleaving.
 */
#include "helper/service/operations.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/errors.h"
#include "helper/account/center_profile.h"
#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/clear_logs.h"
#include "helper/owner.h"
#include "helper/service/command_server.h"
#include "helper/service/daemon_owner.h"
#include "helper/service/engine_owner.h"
#include "helper/tunnel/engine_config.h"
#include "helper/tunnel/guard.h"

namespace velor {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts an even number of hex digits from 48 to 128, which is 24 to 64 whole bytes: 48 digits
// pass, 49 fail as odd and 130 as too long.
bool validSecret(const std::string& s) {
    if (s.size() < 48 || s.size() > 128 || s.size() % 2 != 0) return false;
    for (char c : s)
        if (!isHex(c)) return false;
    return true;
}

// The index as the engine calls take it; -1 for anything no list can hold.
int narrowIndex(int64_t index) { return index < 0 || index > INT_MAX ? -1 : static_cast<int>(index); }

void fillFromGuard(const ServiceApp& app, Reply& r) {
    GuardStatus g = guardStatus(app);
    r.Protected = g.enabled;
    r.ProtectionArmed = g.inForce;
}

void fillRunState(ServiceApp& app, Reply& r) {
    std::lock_guard lk(app.mu);
    r.Running = app.running;
    r.Active = app.active;
    if (app.running && app.cmd) r.EnginePID = app.cmd->pid();
}

Status opStart(ServiceApp& app, uint32_t peer, uint32_t console, const Command& cmd) {
    auto start = daemonEngineConfig(app, cmd);
    if (!start) return start.error();
    bool bound;
    {
        std::lock_guard lk(app.mu);
        bound = app.ownerSet;
    }
    // The checks passed: the caller becomes the owner whether or not the engine comes up.
    if (!bound) {
        // Peer 0 is replaced by the console user: peer 0 with console 501 binds 501, while peer
        // 502 binds 502. A failed bind ends the command before any engine is started.
        if (auto st = bindDaemonOwner(app, peer != 0 ? peer : console); !st) return st;
    }
    return startEngine(app, *start);
}

// The engine is stopped before the guard is released. Without a guard there is nothing to release,
// and the stop counts as done.
Status opStop(ServiceApp& app) {
    stopEngine(app);
    if (!app.guard) return {};
    return app.guard->release(false);
}

Status opProtection(ServiceApp& app, const Command& cmd) {
    bool engine, ready;
    {
        std::lock_guard lk(app.mu);
        // A set cmd blocks the change even while running is false, so protection is not switched
        // around an engine process the app still holds.
        engine = app.running || app.cmd != nullptr;
        ready = app.centerProfileReady;
    }
    if (engine) return fail("отключите соединение перед изменением защиты");
    if (!app.guard) return fail("packet-filter guard is not running");
    // Switching off comes before the profile and channel checks, so protection can be lifted even
    // when no profile is ready.
    if (!cmd.Enabled) return app.guard->release(true);
    if (!ready) return fail("сначала примените проверенный профиль центра");
    auto channels = app.guard->protectionChannels();
    if (!channels) return channels.error();
    if (auto st = app.guard->protectedInterfaceAvailable(); !st) return st;
    return app.guard->enable(*channels);
}

Status opResetOwner(ServiceApp& app) {
    if (auto st = invalidateConsoleProfile(app); !st) return st;
    std::string path = daemonOwnerPath(app);
    // A file that is already gone counts as removed, so the reset can be repeated. Any other
    // failure returns before the owner in memory is cleared, though the console profile has been
    // invalidated by then.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastSysError("remove", path);
    std::lock_guard lk(app.mu);
    app.ownerSet = false;
    app.ownerUID = 0;
    return {};
}

}  // namespace

Result<EngineStart> daemonEngineConfig(ServiceApp& app, const Command& cmd) {
    bool ready;
    {
        std::lock_guard lk(app.mu);
        ready = app.centerProfileReady;
    }
    if (!ready && !build::labEnabled()) return fail("сначала примените подтверждённый профиль центра");
    if (cmd.Config) return fail("произвольные настройки сетевого модуля запрещены");
    auto list = app.channels();
    // With three channels, 0 to 2 pass and 3 is refused. The test uses the full 64-bit value,
    // ahead of the cast to int below; otherwise 4294967296 would wrap to channel 0.
    if (cmd.Index < 0 || !list || static_cast<uint64_t>(cmd.Index) >= list->size()) return fail("канал не найден");
    if (!validSecret(cmd.Secret)) return fail("повреждён пароль локального управления");
    EngineStart start;
    start.index = static_cast<int>(cmd.Index);
    start.secret = cmd.Secret;
    auto document = engineConfig(app, start.index, start.secret);
    if (!document) return document.error();
    start.document = std::move(*document);
    return start;
}

Reply daemonStatus(ServiceApp& app, uint32_t peer, uint32_t console, const std::string& version) {
    Reply r;
    r.OK = true;
    r.Version = version;
    r.PersistentCenterRoute = true;
    r.CenterRouting = true;
    // A refused peer still gets the version and the two routing flags, but no channels, guard
    // state or run state.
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

Reply runCommand(ServiceApp& app, uint32_t peer, const std::function<uint32_t()>& consoleOwner, const Command& cmd,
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
    // Declared outside the branch so that the lock lasts until the function returns, covering the
    // op and also the guard and run state read for its reply.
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
        // The whole reply is replaced, including a refusal of its own. result stays successful
        // here, so the error block below leaves OK and Error as daemonStatus set them.
        r = daemonStatus(app, peer, console, s.version);
    } else if (op == "start") {
        result = opStart(app, peer, console, cmd);
        journalFailure();
    } else if (op == "stop") {
        result = opStop(app);
    } else if (op == "select") {
        // An index that does not fit an int reaches selectChannel as -1 instead of wrapping into
        // some other channel's number.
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
        // Storing an empty token also invalidates the console profile, but only once the write has
        // succeeded; a failed write reports its own error and skips this step.
        if (result && cmd.Token.empty()) result = invalidateConsoleProfile(app);
    } else {
        result = fail("неизвестная команда");
    }
    if (!result) {
        r.OK = false;
        r.Error = result.error().message;
    }
    if (op != "status") {
        // Guard state goes into failed replies too, while the run state is added only after
        // success.
        fillFromGuard(app, r);
        if (r.OK) fillRunState(app, r);
    }
    return r;
}

}  // namespace velor
