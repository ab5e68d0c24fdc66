#include "helper/account/center_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/oneshot_timer.h"
#include "common/private_file.h"
#include "common/text.h"
#include "common/token_binding.h"
#include "helper/account/cabinet.h"
#include "helper/account/center.h"
#include "helper/account/center_profile.h"
#include "helper/account/center_rpc.h"
#include "helper/account/credential.h"
#include "helper/app.h"
#include "helper/command.h"
#include "helper/daemon_client.h"
#include "helper/daemon_sync.h"
#include "helper/journal.h"
#include "platform/platform.h"
#include "helper/tunnel/autoconnect.h"

namespace velor {

namespace {

std::string enabledPath(const App& app) { return app.stateDir + "/center-enabled"; }

bool tunnelRunning(UserApp& app) {
    syncFromDaemon(app);
    std::lock_guard lk(app.mu);
    return app.running;
}

// The apply was refused because a tunnel runs: by this helper's own check, or
// by the service's when a tunnel came up meanwhile.
bool tunnelRefusal(const Error& e) { return e.message == kDisconnectFirst || e.message == kProfileEngineRunning; }

// One of this helper's files that the apply could not write.
struct localWriteFailed final : ErrorDetail {};

Error localWriteError(Error e) {
    e.detail = std::make_shared<const localWriteFailed>();
    return e;
}

// Refusals of the apply that trying again in seconds cannot lift: the service
// finds that the profile gives no access (an inactive subscription, every node
// drained), or refuses the request or the list for good; its reply has no
// servers; a file of this helper could not be written. The rest (the service
// did not answer, its read of the profile failed on the way or was refused by
// the provider, the Mac's user changed meanwhile) is tried again on the back-off.
bool heldRefusal(const Error& e) {
    for (const char* text : {kProfileNoAccess, kBadProfileRequest, kStaleList, kNoServersYet})
        if (e.message == text) return true;
    return dynamic_cast<const localWriteFailed*>(e.detail.get()) != nullptr;
}

}  // namespace

CenterAccount::CenterAccount(UserApp& a) : app(a), random(systemRandom()) {
    UserApp* p = &a;
    openPersonalSession = [p](const callContext& ctx, const bootstrap& b, const Channel& channel) {
        return openCenterChannelSession(ctx, p->enginePath, b, channel);
    };
}

CenterAccount::~CenterAccount() {
    // A sign-in's refresh still at work uses the record: it ends first.
    std::jthread signIn;
    {
        std::lock_guard lk(signInMu_);
        signIn = std::move(signInThread_);
    }
    // Dropped by that refresh itself, the record cannot wait for it.
    if (signIn.joinable() && signIn.get_id() == std::this_thread::get_id()) signIn.detach();
    signIn = std::jthread();
    std::shared_ptr<OneShotTimer> timer;
    {
        std::lock_guard lk(mu);
        timer = std::move(pendingTimer);
    }
}

std::string CenterAccount::accountError() const { return keychainError.empty() ? error : keychainError; }

// --- the refresh loop ---

void CenterAccount::requestRefresh() {
    readAsked_.store(true);
    wake_.notify();
}

void CenterAccount::tunnelStopped() {
    {
        std::lock_guard lk(mu);
        ++tunnelStops_;
    }
    wake_.notify();
}

std::chrono::seconds CenterAccount::refreshWait(int failures) {
    switch (failures) {
        case 0: return std::chrono::seconds(600);
        case 1: return std::chrono::seconds(5);
        case 2: return std::chrono::seconds(10);
        case 3: return std::chrono::seconds(20);
        default: return std::chrono::seconds(30);
    }
}

bool CenterAccount::waitNextRefresh(MonoTime until, std::stop_token stop) {
    for (;;) {
        if (!wake_.wait(until - steadyNow(), stop)) return true;
        if (readAsked_.exchange(false)) return false;
        {
            std::lock_guard lk(mu);
            if (applyAwaitsStop) return true;
        }
        // A stop that no apply waits for: the wait goes on.
        if (steadyNow() >= until) return true;
    }
}

bool CenterAccount::applyHeld() {
    std::lock_guard lk(mu);
    return applyAwaitsStop || applyRefusalHeld;
}

void CenterAccount::runRefreshLoop(std::stop_token stop) {
    int failures = 0;
    bool keptMayServe = false;
    while (!stop.stop_requested()) {
        Status st = refreshWith(keptMayServe);
        const bool held = applyHeld();
        // The profile was read, but the apply waits for the tunnel's stop, or
        // for a change that no retry soon brings: the normal wait, which the
        // stop or an account event ends early.
        failures = st || held ? 0 : std::min(failures + 1, 4);
        keptMayServe = waitNextRefresh(steadyNow() + refreshWait(failures), stop);
    }
}

struct CenterAccount::refreshOutcome {
    bool reached = false;  // the network part ran (or a kept profile stood in for it)
    Status result;
    bool applyWanted = false;
    int64_t serial = 0;
    std::string token;
    bool enabled = false;
};

CenterAccount::refreshOutcome CenterAccount::refreshLocked(bool keptMayServe) {
    std::lock_guard hold(refreshMu);
    refreshOutcome o;
    if (Status st = retryInitialCredentialRead(); !st) {
        o.result = st;
        return o;
    }
    bootstrap b;
    bool kept;
    {
        std::lock_guard lk(mu);
        b = list;
        o.serial = list.Serial;
        o.token = token;
        o.enabled = enabled;
        kept = keptMayServe && applyAwaitsStop && !o.token.empty() &&
               profileBinding == updateProfileBinding(o.token, o.serial) &&
               steadyNow() - profileReadAt < refreshWait(0);
        if (kept) o.applyWanted = o.enabled || profile.Subscription.Active;
    }
    if (o.token.empty() || o.serial == 0) return o;
    o.reached = true;
    if (kept) return o;
    callContext ctx = callContext{}.within(kCenterCallLimit);
    Result<centerProfile> read = fail(Error());
    auto session = openSession(ctx, b);
    if (!session) {
        read = session.error();
    } else {
        read = readCenterProfile(ctx, *session, b, o.token);
        session->Close();
    }
    std::lock_guard lk(mu);
    if (list.Serial != o.serial || token != o.token) {
        o.result = fail(kAccountChanged);
    } else if (!read) {
        o.result = read.error();
    } else {
        // Personal access is turned on by the first refresh that finds an
        // active subscription after a sign-in, and kept up to date after it.
        o.applyWanted = o.enabled || read->Subscription.Active;
        profile = std::move(*read);
        profileReadAt = steadyNow();
        profileBinding = updateProfileBinding(o.token, o.serial);
    }
    return o;
}

Status CenterAccount::refresh() { return refreshWith(false); }

Status CenterAccount::refreshWith(bool keptMayServe) {
    refreshOutcome o = refreshLocked(keptMayServe);
    if (!o.reached) return o.result;
    // Applying takes the start-up intent lock, which a sign-out takes before
    // refreshMu: so it runs only now that refreshMu is released.
    // Once enabled, a profile is re-applied only while no tunnel runs. Before
    // that the apply is tried even with a tunnel up: its refusal becomes the
    // refresh's error, and the profile waits for the tunnel's stop.
    uint64_t stopsBefore;
    {
        std::lock_guard lk(mu);
        stopsBefore = tunnelStops_;
    }
    bool applied = o.applyWanted && (!o.enabled || !tunnelRunning(app));
    if (applied) o.result = apply();
    bool nowEnabled;
    {
        std::lock_guard lk(mu);
        if (list.Serial == o.serial && token == o.token) {
            error = o.result ? std::string() : o.result.error().message;
            applyAwaitsStop = applied && !o.result && tunnelRefusal(o.result.error());
            applyRefusalHeld = applied && !o.result && heldRefusal(o.result.error());
            // A stop reported while the apply was being refused may have found
            // nothing waiting for it yet: the loop is woken once more.
            if (applyAwaitsStop && tunnelStops_ != stopsBefore) wake_.notify();
        }
        nowEnabled = enabled;
    }
    if (!o.result) {
        diagnostic(app, "profile", o.result, -1, -1);
        event(app.log.get(), "warn", "обновление_профиля", {{"ошибка", o.result.error()}});
    } else {
        event(app.log.get(), "info", "обновление_профиля", {{"личный_доступ", nowEnabled}});
    }
    return o.result;
}

// --- provider calls ---

Result<centerSession> CenterAccount::openSession(const callContext& ctx, const bootstrap& b) {
    std::string tok;
    signedBootstrap env;
    {
        std::lock_guard lk(mu);
        tok = token;
        env = signedList;
    }
    if (!tok.empty()) {
        Command status;
        status.Op = "status";
        auto reply = daemonCommand(app, status);
        if (!reply) return reply.error();
        if (!reply->CenterRouting) return fail(kServiceTooOld);
        centerSession s;
        s.client = std::make_shared<centerRPCRoundTripper>(app, std::move(env), std::move(tok));
        return s;
    }
    auto trial = trialCenterChannel(b);
    if (!trial) return trial.error();
    // The -engine flag names a path of this machine, as every path flag does.
    return openCenterChannelSession(ctx, app.enginePath, b, *trial);
}

Result<std::string> CenterAccount::request(const std::string& method, const std::string& path,
                                           const nlohmann::ordered_json& body,
                                           const std::map<std::string, std::string>& headers) {
    bootstrap b;
    std::string tok;
    {
        std::lock_guard lk(mu);
        b = list;
        tok = token;
    }
    if (b.Serial == 0) return fail(kImportFirst);
    callContext ctx = callContext{}.within(kCenterCallLimit);
    auto session = openSession(ctx, b);
    if (!session) return session.error();
    auto reply = centerRequest(ctx, *session, method, path, tok, body, headers);
    session->Close();
    return reply;
}

// --- the token ---

Status CenterAccount::persistToken(const std::string& newToken, bool fresh) {
    // Timers are let go of outside mu: their callback takes mu.
    std::shared_ptr<OneShotTimer> old, dropped;
    bool useFresh;
    {
        std::lock_guard lk(mu);
        if (newToken != pendingToken || pendingUntil == SysTime{}) {
            old = std::move(pendingTimer);
            if (old) old->stop();
            pendingToken = newToken;
            pendingFresh = fresh;
            pendingUntil = now() + kPendingTokenLife;
            SysTime deadline = pendingUntil;
            std::weak_ptr<CenterAccount> self = weak_from_this();
            pendingTimer = std::make_shared<OneShotTimer>(kPendingTokenLife, [self, deadline] {
                if (auto a = self.lock()) a->expirePendingToken(deadline);
            });
        }
        useFresh = pendingFresh;
    }
    Status stored = fail(kTokenStoreMissing);
    if (useFresh && storeFreshToken) {
        stored = storeFreshToken(newToken);
    } else if (storeToken) {
        stored = storeToken(newToken);
    }
    std::lock_guard lk(mu);
    if (!stored) {
        keychainError = kTokenStoreFailed;
        return fail(kTokenStoreFailed);
    }
    token = newToken;
    // A sign-out: the profile leaves with the token, in the same step, so that
    // no status shows a signed-out account that still has this Mac's device.
    // The profile kept for an apply after a stop leaves with it too.
    if (newToken.empty()) {
        profile = centerProfile{};
        profileReadAt = MonoTime{};
        profileBinding.clear();
        applyAwaitsStop = false;
        applyRefusalHeld = false;
    }
    dropped = std::move(pendingTimer);
    if (dropped) dropped->stop();
    pendingToken.clear();
    pendingUntil = SysTime{};
    keychainError.clear();
    return {};
}

void CenterAccount::expirePendingToken(SysTime deadline) {
    std::shared_ptr<OneShotTimer> old;
    std::lock_guard lk(mu);
    if (pendingUntil != deadline || now() < deadline) return;
    pendingToken.clear();
    pendingUntil = SysTime{};
    old = std::move(pendingTimer);
}

Status CenterAccount::retryKeychain() {
    std::shared_ptr<OneShotTimer> old;
    std::string tok;
    bool fresh = false;
    bool pending = false;
    {
        std::lock_guard lk(mu);
        if (!(now() < pendingUntil)) {
            pendingToken.clear();
            pendingUntil = SysTime{};
            old = std::move(pendingTimer);
        } else {
            pending = true;
            tok = pendingToken;
            fresh = pendingFresh;
        }
    }
    if (old) old->stop();
    old.reset();
    Status st = pending ? persistToken(tok, fresh) : reloadKeychain();
    if (!st) return st;
    return refresh();
}

Status CenterAccount::reloadKeychain() {
    if (!loadToken) {
        std::lock_guard lk(mu);
        keychainError = kTokenStoreMissing;
        return fail(kTokenStoreMissing);
    }
    auto loaded = loadToken();
    std::lock_guard lk(mu);
    if (!loaded || loaded->size() > kMaxDeviceToken || hasLineBreak(*loaded)) {
        keychainError = kTokenReadFailed;
        return fail(kTokenReadFailed);
    }
    token = *loaded;
    keychainError.clear();
    return {};
}

Status CenterAccount::retryInitialCredentialRead() {
    {
        std::lock_guard lk(mu);
        if (keychainError.empty() || !token.empty() || pendingUntil != SysTime{}) return {};
    }
    if (!loadToken) return fail(kTokenStoreMissing);
    auto loaded = loadToken();
    std::lock_guard lk(mu);
    if (!token.empty() || pendingUntil != SysTime{} || keychainError.empty()) return {};
    if (!loaded || !validDeviceToken(*loaded)) return fail(kTokenNotReady);
    token = *loaded;
    keychainError.clear();
    return {};
}

struct CenterAccount::signInRefresh {
    std::stop_source ended;  // requested once the refresh has ended
    bool ok = false;         // written before ended
};

bool CenterAccount::refreshAfterSignIn() {
    if (refresh()) return true;
    // The loop's back-off starts at once rather than after its ten-minute
    // wait; an apply that waits for the tunnel's stop, or was refused for good
    // for now, needs no retry before the loop's own time.
    if (!applyHeld()) requestRefresh();
    return false;
}

bool CenterAccount::refreshForSignIn(MonoTime answerBy) {
    if (answerBy == MonoTime::max()) return refreshAfterSignIn();
    auto run = std::make_shared<signInRefresh>();
    {
        std::lock_guard lk(signInMu_);
        if (signIn_ && !signIn_->ended.stop_requested()) {
            // The loop's refresh follows the one at work, for the newest token.
            requestRefresh();
            return false;
        }
        signIn_ = run;
        // The last one has ended: the assignment joins its thread at once.
        signInThread_ = std::jthread([this, run] {
            run->ok = refreshAfterSignIn();
            run->ended.request_stop();
        });
    }
    (void)sleepFor(answerBy - steadyNow(), run->ended.get_token());
    return run->ended.stop_requested() && run->ok;
}

Result<std::string> CenterAccount::acceptToken(const std::string& reply, MonoTime answerBy) {
    auto j = readJSON(reply);
    if (!j) return j.error();
    if (!j->is_object()) return fail("ответ центра не объект JSON");
    std::string fresh;
    if (auto it = j->find("api_token"); it != j->end()) {
        if (it->is_string()) fresh = it->get<std::string>();
        j->erase(it);
    }
    if (!fresh.empty()) {
        // NUL is refused with CR and LF: the service could never store it.
        if (!validDeviceToken(fresh)) return fail(kBadToken);
        if (Status st = persistToken(fresh, true); !st) return st.error();
        if (!refreshForSignIn(answerBy)) (*j)["profile_pending"] = true;
    }
    return j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- the profile ---

Status CenterAccount::apply() {
    std::lock_guard intent(app.startupIntentMu);
    return applyProfile();
}

Status CenterAccount::applyProfile() {
    if (tunnelRunning(app)) return fail(kDisconnectFirst);
    std::string tok;
    int64_t serial;
    signedBootstrap env;
    {
        std::lock_guard lk(mu);
        tok = token;
        serial = list.Serial;
        env = signedList;
    }
    if (tok.empty() || serial == 0) return fail(kSignInFirst);
    Command c;
    c.Op = "profile";
    c.Bootstrap = signedBootstrapJSON(env);
    c.Token = tok;
    auto reply = daemonCommand(app, c);
    if (!reply) return reply.error();
    if (reply->Channels.empty()) return fail(kNoServersYet);
    if (!writePrivateAtomic(app.stateDir + "/update-profile-binding", updateProfileBinding(tok, serial)))
        return localWriteError(Error(kBindingNotSaved));
    {
        std::lock_guard lk(app.mu);
        std::vector<Channel> list = publicChannels(reply->Channels);
        size_t n = list.size();
        app.setChannels(std::move(list));
        app.active = reply->Active >= 0 && static_cast<size_t>(reply->Active) < n ? static_cast<int>(reply->Active) : 0;
    }
    if (Status st = writePrivateAtomic(enabledPath(app), "1"); !st) return localWriteError(st.error());
    {
        std::lock_guard lk(mu);
        enabled = true;
        applyAwaitsStop = false;
        applyRefusalHeld = false;
    }
    notifyStartupProfile(app);
    return {};
}

Status CenterAccount::logout() {
    cancelStartupConnection(app);
    std::lock_guard intent(app.startupIntentMu);
    std::lock_guard hold(refreshMu);
    if (Status st = disconnect(app); !st) return st;
    if (Status st = persistToken(""); !st) return st;
    syncFromDaemon(app);
    {
        std::lock_guard lk(mu);
        enabled = false;
    }
    std::string path = enabledPath(app);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return {};
}

// --- the server list ---

Result<int64_t> CenterAccount::importBootstrap(const std::string& folder) {
    auto env = readChosenBootstrapFiles(folder);
    if (!env) return env.error();
    std::lock_guard lk(mu);
    auto b = verifyBootstrap(*env, list.Serial, bootstrapKeys());
    if (!b) return b.error();
    // Replaced whole: start reads the bundled list only when this file is
    // missing, so a torn file would leave every later start without one.
    if (Status st = writePrivateAtomic(app.stateDir + "/bootstrap.json", encodeSignedBootstrap(*env)); !st)
        return Error(kListNotSaved + describeError(st.error()), st.error().code);
    signedList = std::move(*env);
    list = std::move(*b);
    error.clear();
    return list.Serial;
}

nlohmann::json CenterAccount::statusJSON() {
    SysTime t = now();
    std::lock_guard lk(mu);
    nlohmann::json j;
    j["active"] = profile.Subscription.Active;
    j["allow_server_selection"] = profile.AllowServerSelection;
    j["bootstrap"] = list.Serial > 0;
    j["device_id"] = profile.DeviceID;
    j["ends_at"] = !token.empty() && !profile.DeviceID.empty() ? nlohmann::json(profile.Subscription.EndsAt)
                                                               : nlohmann::json(nullptr);
    j["error"] = accountError();
    j["keychain_error"] = !keychainError.empty();
    j["pending_credentials"] = pendingUntil != SysTime{} && t < pendingUntil;
    j["plan"] = profile.Subscription.PlanName;
    j["revision"] = eventRevision;
    j["signed_in"] = !token.empty();
    return j;
}

// --- service calls ---

namespace {

Status storeCredential(UserApp& app, const std::string& token, bool fresh) {
    Command c;
    c.Op = "credential_write";
    c.Token = token;
    c.FreshLogin = fresh;
    auto reply = daemonCommand(app, c);
    if (!reply) return reply.error();
    return {};
}

}  // namespace

Status storeDeviceToken(UserApp& app, const std::string& token) { return storeCredential(app, token, false); }
Status storeFreshDeviceToken(UserApp& app, const std::string& token) { return storeCredential(app, token, true); }

Result<std::string> loadDeviceToken(UserApp& app) {
    Command read;
    read.Op = "credential_read";
    auto reply = daemonCommand(app, read);
    if (!reply) return reply.error();
    if (reply->TokenStored) return reply->Token;
    auto legacy = readAccountToken();
    if (!legacy) return legacy.error();
    // Stored even when empty, so that the keychain is asked once per user.
    if (Status st = storeDeviceToken(app, *legacy); !st) return st.error();
    return *legacy;
}

Result<std::string> readAccountToken() {
    platform::KeychainItem item = platform::readGenericPassword("com.mossbanker.velor", "account");
    if (item.status == platform::kKeychainItemNotFound) return std::string();
    if (item.status != 0) return fail("не удалось прочитать вход из Связки ключей");
    return std::move(item.data);
}

// --- what the rest of the user helper uses ---

namespace {

// bootstrap.json, else the bundled pair beside the engine; nothing when the
// one that is there cannot be read.
std::optional<signedBootstrap> startupEnvelope(const App& app) {
    std::string stored = app.stateDir + "/bootstrap.json";
    struct stat st{};
    if (::lstat(stored.c_str(), &st) == 0 || errno != ENOENT) {
        auto env = readSignedBootstrap(stored);
        if (env) return *env;
        // A file that does not decode is an empty envelope, which the
        // verification then refuses with its own text.
        if (env.error().code == 0) return signedBootstrap{};
        return std::nullopt;
    }
    std::string dir = std::filesystem::path(app.enginePath).parent_path().string();
    auto bundled = readBootstrapFiles(dir.empty() ? "." : dir);
    if (!bundled) return std::nullopt;
    return *bundled;
}

}  // namespace

std::shared_ptr<CenterAccount> buildCenterAccount(UserApp& app) {
    auto a = std::make_shared<CenterAccount>(app);
    UserApp* p = &app;
    a->storeToken = [p](const std::string& t) { return storeDeviceToken(*p, t); };
    a->storeFreshToken = [p](const std::string& t) { return storeFreshDeviceToken(*p, t); };
    a->loadToken = [p] { return loadDeviceToken(*p); };
    app.account = a;
    if (auto env = startupEnvelope(app)) {
        auto b = verifyBootstrap(*env, 0, bootstrapKeys());
        std::lock_guard lk(a->mu);
        if (b) {
            a->signedList = std::move(*env);
            a->list = std::move(*b);
        } else {
            a->error = b.error().message;
        }
    }
    (void)a->reloadKeychain();
    struct stat st{};
    bool on = ::stat(enabledPath(app).c_str(), &st) == 0;
    std::lock_guard lk(a->mu);
    a->enabled = on;
    return a;
}

void initCenter(UserApp& app) {
    auto a = buildCenterAccount(app);
    // Ends with the process, as the other loops of the user helper do.
    std::thread([a] { a->runRefreshLoop(std::stop_token{}); }).detach();
    app.startBackgroundWorker([a](std::stop_token stop) { a->runAccountEvents(stop); });
}

void requestRefresh(UserApp& app) {
    if (app.account) app.account->requestRefresh();
}

void centerTunnelStopped(UserApp& app) {
    if (app.account) app.account->tunnelStopped();
}

bool centerEnabled(UserApp& app) {
    if (!app.account) return false;
    std::lock_guard lk(app.account->mu);
    return app.account->enabled;
}

bool centerAllowsServerSelection(UserApp& app) {
    if (!app.account) return false;
    std::lock_guard lk(app.account->mu);
    return app.account->profile.AllowServerSelection;
}

bool centerCanRestoreProfile(UserApp& app) {
    if (!app.account) return false;
    std::lock_guard lk(app.account->mu);
    return !app.account->token.empty() && app.account->list.Serial >= 1;
}

Status applyProfile(UserApp& app) {
    if (!app.account) return fail(kSignInFirst);
    return app.account->applyProfile();
}

}  // namespace velor
