// The user helper's provider account: the verified server list, the account
// token (kept in memory; the system service stores it), the last personal
// profile, whether that profile is installed, and the texts of the last
// failures. One record per user helper, built at start and never replaced.
//
// Lock order (see helper/app.h): startupIntentMu, then refreshMu, then mu, then
// the central record's mu and cfgMu. mu is never held across a network call or
// a command to the system service (the bootstrap import holds it across its
// file write); refreshMu is held across both. A refresh applies the profile
// only after it has let go of refreshMu, since applying takes startupIntentMu,
// which a sign-out takes before refreshMu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/call_context.h"
#include "common/clock.h"
#include "common/clock_wake.h"
#include "common/random.h"
#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_session.h"
#include "helper/account/events.h"
#include "helper/account/profile.h"

namespace velor {

struct UserApp;
class OneShotTimer;
struct accountCabinet;

// How long a token the service has not taken stays pending.
inline constexpr std::chrono::seconds kPendingTokenLife{300};
// The bound of every provider call of the account.
inline constexpr std::chrono::seconds kCenterCallLimit{50};
// The application gives up on an account call after 90 seconds; a sign-in
// answers 5 seconds before that at the latest (the reply has to travel), while
// its refresh goes on if it needs longer.
inline constexpr std::chrono::seconds kAccountCallLimit{90};
inline constexpr std::chrono::seconds kReplyMargin{5};

// The account's texts.
inline constexpr const char* kTokenStoreFailed = "Не удалось сохранить вход. Проверьте помощник и повторите.";
inline constexpr const char* kTokenReadFailed = "Не удалось прочитать сохранённый вход. Проверьте помощник и повторите.";
inline constexpr const char* kTokenStoreMissing = "Хранилище входа недоступно";
inline constexpr const char* kTokenNotReady = "Помощник ещё не готов прочитать сохранённый вход";
inline constexpr const char* kBadToken = "повреждён ключ входа";
inline constexpr const char* kAccountChanged = "учётная запись изменилась во время обновления";
inline constexpr const char* kImportFirst = "сначала импортируйте подписанный список серверов";
inline constexpr const char* kSignInFirst = "сначала войдите в учётную запись";
inline constexpr const char* kDisconnectFirst = "отключите соединение перед применением серверов";
inline constexpr const char* kNoServersYet = "в профиле пока нет серверов";
// The imported list could not be stored; what the system said follows.
inline constexpr const char* kListNotSaved = "не удалось сохранить подписанный список серверов: ";
inline constexpr const char* kBindingNotSaved = "не удалось сохранить подтверждение личного профиля";
inline constexpr const char* kServiceTooOld = "обновите системный помощник: запрос через текущую ноду не поддерживается";
inline constexpr const char* kOnlyThroughCurrentNode = "API доступен только через текущий узел";

class CenterAccount : public std::enable_shared_from_this<CenterAccount> {
public:
    explicit CenterAccount(UserApp& app);
    ~CenterAccount();
    CenterAccount(const CenterAccount&) = delete;
    CenterAccount& operator=(const CenterAccount&) = delete;

    UserApp& app;
    // Set once when the record is built.
    std::function<Status(const std::string&)> storeToken;       // credential_write, fresh_login false
    std::function<Status(const std::string&)> storeFreshToken;  // the same with fresh_login true
    std::function<Result<std::string>()> loadToken;              // the stored token (or the keychain's, once)
    RandomSource random;  // the event worker's delays and jitter
    // A private-engine session through a personal channel (events, diagnostics).
    std::function<Result<centerSession>(const callContext&, const bootstrap&, const Channel&)> openPersonalSession;

    std::mutex refreshMu;  // held for the whole of a refresh's network part and of a sign-out
    mutable std::mutex mu;

    // --- guarded by mu ---
    uint64_t eventRevision = 0;
    signedBootstrap signedList;  // the verified envelope; empty when none
    bootstrap list;              // its content; serial 0: no bootstrap
    centerProfile profile;
    std::string token;
    bool enabled = false;
    bool pendingFresh = false;
    std::string keychainError;
    std::string pendingToken;
    SysTime pendingUntil{};
    std::shared_ptr<OneShotTimer> pendingTimer;
    std::string error;
    // The profile above as a refresh read it: when (process clock) and for
    // which account (updateProfileBinding of token and serial); empty when unread.
    MonoTime profileReadAt{};
    std::string profileBinding;
    // The last apply was refused because a tunnel ran: the profile waits for its stop.
    bool applyAwaitsStop = false;
    // The last apply was refused for a reason that trying again in seconds
    // cannot lift: the loop tries again after its normal wait.
    bool applyRefusalHeld = false;

    // keychainError when set, else error. Called with mu held.
    std::string accountError() const;

    // --- the refresh loop ---
    // A non-blocking wake that asks for a new read of the profile; a wake while
    // none is awaited is kept for the next wait.
    void requestRefresh();
    // The service reported the tunnel stopped: wakes the loop, which goes on
    // only if an apply waits for that stop. Takes mu.
    void tunnelStopped();
    // The wait after a refresh with failures (0 to 4) behind it.
    static std::chrono::seconds refreshWait(int failures);
    void runRefreshLoop(std::stop_token stop);
    Status refresh();

    // --- provider calls ---
    // A session for one operation: relayed through the service when signed in,
    // through the trial node's private engine otherwise.
    Result<centerSession> openSession(const callContext& ctx, const bootstrap& b);
    // One call on a fresh session with the account token (empty is allowed).
    Result<std::string> request(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                                const std::map<std::string, std::string>& headers = {});

    // --- the token ---
    // Stores the token through the service and holds it; an empty one (a
    // sign-out) takes the profile with it.
    Status persistToken(const std::string& newToken, bool fresh = false);
    void expirePendingToken(SysTime deadline);
    Status retryKeychain();
    Status retryInitialCredentialRead();
    Status reloadKeychain();
    // Takes a new token out of a provider reply; the reply without it, keys
    // sorted. The refresh that follows a new token is waited for until
    // answerBy (process clock) and goes on after it; the reply then says
    // "profile_pending", as it does when the refresh failed.
    Result<std::string> acceptToken(const std::string& reply, MonoTime answerBy = MonoTime::max());

    // --- the profile ---
    Status apply();
    Status applyProfile();
    Status logout();

    // --- the server list ---
    // Imports folder/b.json and b.sig; the new serial.
    Result<int64_t> importBootstrap(const std::string& folder);

    // --- the cabinet ---
    Result<accountCabinet> cabinet();
    Status revokeCabinetDevice(const std::string& id);

    // --- account events ---
    // The stream's binding: not available without a token, a known device, an
    // active channel inside the list or a personal channel of that id.
    std::optional<accountEventSelection> eventSelection();
    // The worker; ends when stop is requested.
    void runAccountEvents(std::stop_token stop);
    // Waits for delay, ending early when the selection changes; false only when stopped.
    bool waitEventRetry(std::stop_token stop, std::chrono::nanoseconds delay);
    // One stream, to its end.
    Status consumeAccountEvents(const callContext& ctx, const accountEventSelection& selection);

    // --- diagnostics ---
    // Uploads a batch through the current personal channel (25 seconds).
    Status sendDiagnostics(const callContext& ctx, const std::string& owner, const nlohmann::ordered_json& batch);

    // The account status object (sorted keys), built under mu without I/O.
    nlohmann::json statusJSON();

private:
    ClockWake wake_;
    std::atomic<bool> readAsked_{false};  // a wake of requestRefresh not yet taken by the loop
    uint64_t tunnelStops_ = 0;            // mu; stops reported so far

    // What a refresh's network part leaves for the rest of it.
    struct refreshOutcome;
    // keptMayServe: a profile kept for an apply that waited for the tunnel's
    // stop serves instead of a new read while it is younger than the loop's
    // normal wait.
    refreshOutcome refreshLocked(bool keptMayServe);
    Status refreshWith(bool keptMayServe);
    // The loop's wait until `until`: ends early on a wake that asks for a read
    // (false) or on a stop that an apply waits for (true); true also when the
    // time has come.
    bool waitNextRefresh(MonoTime until, std::stop_token stop);
    // The last apply waits for the tunnel's stop or was refused for good for
    // now: no retry before the loop's normal wait. Takes mu.
    bool applyHeld();

    // The refresh after a sign-in; a failure that the back-off may mend wakes
    // the loop. True when it succeeded.
    bool refreshAfterSignIn();
    // refreshAfterSignIn on a thread of its own, waited for until answerBy;
    // false when it failed or had not ended by then. One at a time: a sign-in
    // while the last one's is still at work leaves its refresh to the loop.
    bool refreshForSignIn(MonoTime answerBy);
    struct signInRefresh;
    std::mutex signInMu_;
    std::shared_ptr<signInRefresh> signIn_;  // signInMu_; the last sign-in's refresh
    std::jthread signInThread_;              // signInMu_; its thread, joined before the next starts
};

// Builds the record (callbacks, server list, stored token, center-enabled) and
// publishes it as app.account; starts nothing.
std::shared_ptr<CenterAccount> buildCenterAccount(UserApp& app);

// Service calls of the account, as the central record makes them.
Status storeDeviceToken(UserApp& app, const std::string& token);
Status storeFreshDeviceToken(UserApp& app, const std::string& token);
// The stored token; the first time the service has none, the legacy keychain's,
// handed to the service (also when empty).
Result<std::string> loadDeviceToken(UserApp& app);
// The legacy keychain item: not found is an empty token.
Result<std::string> readAccountToken();

}  // namespace velor
