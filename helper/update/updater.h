// The update service of the user helper: one record, created by initUpdates,
// that holds the build settings, the persisted state (updates.json), the
// capability of the loopback endpoint, the current update permission, the daily
// check schedule and the awareness reports. The provider, the system service,
// the random source and the account are reached through replaceable seams; the
// clock is the process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/call_context.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/waitgroup.h"
#include "buildinfo/settings.h"
#include "helper/command.h"
#include "helper/net/http.h"
#include "helper/net/http_server.h"

namespace velor {

struct UserApp;

// The loopback endpoint.
inline constexpr const char* kUpdateAddress = "127.0.0.1";
inline constexpr uint16_t kUpdatePort = 40483;
inline constexpr const char* kUpdateHost = "127.0.0.1:40483";
inline constexpr const char* kUpdateFeedURL = "http://127.0.0.1:40483/appcast.xml";
inline constexpr const char* kUpdateArtifactURL = "http://127.0.0.1:40483/artifact/";
inline constexpr const char* kUpdateSessionHeader = "X-Velor-Update-Session";
inline constexpr int64_t kUpdateHelperProtocol = 10;
// updates.json is small; anything much larger was not written here.
inline constexpr size_t kMaxUpdateStateBytes = 1 << 20;

// The texts of the update service that several places answer with.
inline constexpr const char* kUpdateNeedsService =
    "проверка обновлений требует действующего соединения и совместимого помощника";
inline constexpr const char* kUpdateBadRequest = "неверный запрос";
inline constexpr const char* kUpdatePortTaken = "порт проверки обновлений занят";

struct UpdateSchedule {
    int64_t Minute = 0;  // "minute": minute of the UTC day, 0..1439
    std::string Day;     // "day": UTC date of the last day the check was made due
    bool operator==(const UpdateSchedule&) const = default;
};

// "revision" and "schedule" of updates.json, as start-up reads them; the
// other keys are the awareness record's.
struct StoredSchedule {
    uint64_t revision = 0;
    UpdateSchedule schedule;
};
Result<StoredSchedule> decodeStoredSchedule(std::string_view text);

struct UpdatePolicy {
    int64_t Schema = 0;
    std::string Revision;
    int64_t TargetBuild = 0;
    bool Required = false;
    std::string Version;
    std::string Notice;
    bool Paused = false;
    bool Configured = false;
    bool operator==(const UpdatePolicy&) const = default;
};

struct UpdateObject {
    std::string SHA;
    int64_t Size = 0;
    std::string Kind;  // "full" or "delta"
    std::optional<int64_t> FromBuild;
    int64_t Protocol = 0;
    std::string CDNPath;
    // "full.zip" or "delta.patch"
    std::string fileName() const;
    bool operator==(const UpdateObject&) const = default;
};

// The provider's update permission.
struct UpdateMetadata {
    bool Required = false;
    int64_t TargetBuild = 0;
    std::string Version;
    std::string Notice;
    int64_t Schema = 0;
    std::string Decision;
    std::string Revision;  // "policy_revision"
    int64_t ValidUntil = 0;
    std::string Feed;      // "appcast_xml"
    std::vector<UpdateObject> Objects;
};

// The build settings as texts, checked by updateConfiguration; the defaults
// are this build's link-time settings.
struct UpdateSettings {
    std::string publicKey = build::updatePublicKey;
    std::string origin = build::updateCDNOrigin;
    std::string build = build::updateBuild;
    std::string version = build::updateVersion;
};

struct UpdateConfiguration {
    std::string key;     // 32 bytes
    std::string origin;  // "https://" + host
    int64_t build = 0;
};
Result<UpdateConfiguration> updateConfiguration(const UpdateSettings& settings = {});

struct bootstrap;

// The account's token and bootstrap, copied under the account lock. Two copies
// are the same account when the token and the bootstrap serial agree.
struct UpdateAccountCopy {
    std::string token;
    int64_t serial = 0;
    std::shared_ptr<const bootstrap> list;  // what a session is opened for; none in tests of the seams
    bool operator==(const UpdateAccountCopy& o) const { return token == o.token && serial == o.serial; }
};

// What the update service reads of the provider account.
class UpdateAccount {
public:
    virtual ~UpdateAccount() = default;
    // The account lock, taken before the updater lock wherever both are held.
    virtual std::unique_lock<std::mutex> lock() = 0;
    // The caller holds lock().
    virtual UpdateAccountCopy copyLocked() = 0;
};

// A provider API session; destroying it closes it.
class UpdateSession {
public:
    virtual ~UpdateSession() = default;
    // One call with the token: the raw reply of a 2xx answer, else the
    // provider's refusal or the transport's error.
    virtual Result<std::string> request(const callContext& ctx, const std::string& method, const std::string& path,
                                        const std::string& token, const std::string& body) = 0;
};

// The download channel of one archive: the HTTP client through the private
// engine, and the function that ends the engine and removes its folder.
struct UpdateArchiveChannel {
    std::shared_ptr<roundTripper> client;
    std::function<void()> release;
};

// The transfer's constants.
inline constexpr size_t kArchivePiece = 32768;
inline constexpr int64_t kArchiveRate = 2097152;  // bytes per second, averaged from the start
inline constexpr std::chrono::milliseconds kArchiveWatchTick{250};
inline constexpr std::chrono::minutes kArchiveWindow{15};
inline constexpr int64_t kArchiveAttempts = 2;

using UpdateRandom = std::function<bool(unsigned char* out, size_t n)>;
// Opens the download channel for the status reply taken at admission (openArchive).
using UpdateArchive = std::function<Result<UpdateArchiveChannel>(const callContext&, const Reply&)>;
// Waits until the moment (monotonic) or the stop; false when stopped.
using UpdatePace = std::function<bool(MonoTime until, std::stop_token stop)>;
using UpdateStatusProbe = std::function<Result<Reply>()>;
using UpdateFetch = std::function<Result<std::string>(const callContext&)>;
using UpdateReportRequest =
    std::function<Result<std::string>(const callContext&, const UpdateAccountCopy&, const std::string& body)>;
using UpdateOpenSession =
    std::function<Result<std::unique_ptr<UpdateSession>>(const callContext&, const UpdateAccountCopy&)>;

// What initUpdates builds the service from. An empty seam takes the production one.
struct UpdateSeams {
    UpdateSettings settings;
    UpdateRandom random;                     // the cryptographic random source
    UpdateStatusProbe status;                // the service status probe
    UpdateFetch fetch;                       // fetchMetadata
    UpdateReportRequest reportRequest;       // none: reports go through sendUpdateReport
    std::shared_ptr<UpdateAccount> account;  // the app's provider account
    UpdateOpenSession openSession;           // a session of the provider account
    UpdateArchive archive;                   // none: openArchive
};

class UpdateListener;

class AppUpdater : public std::enable_shared_from_this<AppUpdater> {
public:
    AppUpdater(UserApp& app, UpdateSeams seams);
    ~AppUpdater();
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // --- awareness, under mu ---
    UpdatePolicy policy;
    bool autoUpdate = false;
    std::string phase = "running";
    int64_t progress = 0;
    int64_t reportTarget = 0;
    std::string failureCode;
    int64_t lastChecked = 0;  // Unix seconds
    std::string instance;
    uint64_t sequence = 0;
    bool reporting = false;
    std::string reportBinding;
    std::optional<std::string> pendingReport;
    UpdateReportRequest reportRequest;  // start-up only

    std::mutex mu;  // the updater lock

    // --- written at start-up, read without the lock afterwards ---
    UserApp* app;
    std::string key;
    std::string origin;
    int64_t build = 0;
    std::string capability;
    std::string updateVersion;
    UpdateFetch fetch;
    UpdateStatusProbe status;
    UpdateRandom random;
    std::shared_ptr<UpdateAccount> account;
    UpdateOpenSession openSession;
    UpdateArchive archive;
    UpdatePace pace;  // the transfer's waits; the process clock's sleep

    // --- under mu ---
    std::unique_ptr<UpdateListener> listener;  // absent: not configured
    // A listener whose accept loop ended by itself: no longer served, to be
    // closed outside mu by the next try of the port (or with the record).
    std::unique_ptr<UpdateListener> retiredListener;
    uint64_t listenerGeneration = 0;  // counts the listeners made
    UpdateMetadata metadata;
    uint64_t revision = 0;
    bool busy = false;
    bool checking = false;
    std::optional<MonoTime> manualAt;
    bool due = false;
    std::string lastError;
    // Why start-up left the service unconfigured. lastError holds it too, but
    // an accepted awareness report clears lastError, and a permission request
    // of an unconfigured service must still say why it fails.
    std::string setupError;
    // Start-up stopped only because another program held the port: every
    // permission request and schedule tick tries it again, so that the service
    // is configured as soon as the port is free.
    bool awaitingPort = false;
    UpdateSchedule schedule;
    std::optional<SysTime> scheduledAt;
    std::optional<SysTime> attemptUntil;
    int64_t attempts = 0;

    std::string statePath() const;  // updates.json
    // Reads n bytes of the random source.
    bool randomBytes(unsigned char* out, size_t n);

    // Writes updates.json from the record; the caller holds mu (or start-up runs).
    Status saveLocked();
    // One step of the daily schedule.
    void scheduleCheck(SysTime now);
    // The system service's state when it has an active channel of this protocol.
    Result<Reply> active();

    // Awareness and reports.
    void loadAwareness();
    void awarenessLoop(std::stop_token stop);
    void reportAwareness(std::stop_token stop = {});
    std::string pendingReportLocked(const std::string& binding);
    Result<std::string> sendUpdateReport(const callContext& ctx, const UpdateAccountCopy& account,
                                         const std::string& body);
    // The update status body; the caller holds mu.
    nlohmann::json statusLocked() const;

    // The permission.
    Result<nlohmann::json> prepare(bool manual);
    Result<UpdateMetadata> fresh(const callContext& ctx);
    Result<std::string> fetchMetadata(const callContext& ctx);

    // The loopback endpoint's handler (every reply of a refusal ends its
    // connection), the answer it gives, and its archive requests.
    http::Response serveHTTP(const http::Request& r);
    http::Response answer(const http::Request& r);
    http::Response serveArchive(const http::Request& r);
    // The download channel over the user's personal channel.
    Result<UpdateArchiveChannel> openArchive(const callContext& ctx, const Reply& state);

    // The loopback listener: listens on the port, serves it and saves
    // updates.json, or records why not (lastError, setupError, awaitingPort).
    // The caller holds mu; a listener that could not be kept is handed back, to
    // be closed once mu is released, since its requests take mu.
    std::unique_ptr<UpdateListener> listenLocked();
    // Tries the port again when start-up found it taken or the listener's
    // accept loop ended.
    void retryListener();
    // The accept loop of the listener of that generation ended with why: the
    // port is no longer this service's, so no capability is handed out for it
    // until the port is taken again.
    void listenerEnded(uint64_t generation, const Error& why);

    // The record's background tasks (the awareness loop, the schedule, the
    // report after a local one). They are plain tasks that run for the life of
    // the process: a stop of the user helper does not wait for them.
    void startAwareness();
    void startSchedule();
    void startTask(std::function<void(std::stop_token)> work);
    // Asks the tasks to end and waits for them; for an owner that lets the
    // record go before the process ends.
    void stopTasks();

private:
    std::stop_source tasksStop_;
    std::shared_ptr<WaitGroup> tasks_ = std::make_shared<WaitGroup>();
};

// The listening socket of the loopback endpoint and the server on it; closing
// it stops the server and waits for its connections. Only connections of the
// user this process runs as are served; any other is closed unanswered at
// once, before it takes a place. ended runs on the server's thread when its
// accept loop ends by itself (not by closing), with why.
class UpdateListener {
public:
    UpdateListener(int fd, http::Handler handler, std::function<void(const Error&)> ended = {});
    ~UpdateListener();
    UpdateListener(const UpdateListener&) = delete;
    UpdateListener& operator=(const UpdateListener&) = delete;

    // The limits of this listener alone.
    static http::Limits limits();

private:
    http::Server server_;
    std::thread thread_;
};

void initUpdates(UserApp& app, UpdateSeams seams);

// Both replies name a channel of protocol "10" and it is the same channel.
bool sameActiveChannel(const Reply& a, const Reply& b);

// The capability against a request's header value, compared in constant time
// (the time of a refusal says nothing of how much matched); an empty
// capability matches nothing.
bool sameCapability(const std::string& want, const std::optional<std::string>& got);

// The update routes' JSON reply (the account routes' convention): the value
// with 200, or {"error": text} with 400.
http::Response updateJSONReply(const Result<nlohmann::json>& r);

// The same archive: sha256, size, kind, helper protocol, path and base build.
bool sameUpdateObject(const UpdateObject& a, const UpdateObject& b);

// The permission check.
Result<UpdateMetadata> parseUpdateMetadata(std::string_view raw, std::string_view key, int64_t build, SysTime now);

// The policy made from an accepted permission.
UpdatePolicy policyFromPermission(const UpdateMetadata& m);

// The canonical decimal form of an unsigned 64-bit number.
std::optional<uint64_t> canonicalRevision(std::string_view text);

// The strict body reader of the update routes: at most the first 4096 bytes,
// one JSON object (or null) and nothing but white space after it, no key
// outside keys, each value of its kind (integers only). Gives the values that
// are present and not null; any fault is "неверный запрос".
enum class UpdateBodyKind { boolean, text, integer };
struct UpdateBodyKey {
    const char* name;
    UpdateBodyKind kind;
};
Result<std::map<std::string, nlohmann::json>> decodeUpdateBody(std::string_view body,
                                                               std::initializer_list<UpdateBodyKey> keys);

// Compact JSON text; text that is not UTF-8 is replaced rather than thrown on.
inline std::string compactJSON(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The production seams: the user helper's provider account (none without one)
// and sessions it opens, which the system service relays while signed in.
std::shared_ptr<UpdateAccount> providerUpdateAccount(UserApp& app);
UpdateOpenSession providerUpdateSessions(UserApp& app);

}  // namespace velor
