// The update service's record, its build settings, updates.json, start-up, the
// daily schedule and the two probes of the system service.
#include "helper/update/updater.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "common/base64.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "common/read_file.h"
#include "common/text.h"
#include "helper/app.h"
#include "helper/build_number.h"
#include "helper/daemon_client.h"
#include "helper/same_channel.h"
#include "helper/update/update.h"
#include "platform/platform.h"

namespace velor {

namespace {

using nlohmann::ordered_json;
namespace jf = jsonfield;

std::string hexOf(const unsigned char* p, size_t n) {
    return toHex(std::string_view(reinterpret_cast<const char*>(p), n));
}

bool hostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// "https://" and a host, nothing else; the origin written back, or nothing.
std::optional<std::string> bareHTTPSOrigin(std::string_view text) {
    const std::string_view scheme = "https://";
    if (text.size() < scheme.size() || lower(text.substr(0, scheme.size())) != scheme) return std::nullopt;
    std::string_view host = text.substr(scheme.size());
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        // An IPv6 literal: hexadecimal digits, colons and dots inside the brackets.
        size_t close = host.find(']');
        // The closing bracket must be the last character and something must stand inside: "[::1]"
        // passes, "[]" and "[::1]:443" fail.
        if (close == std::string_view::npos || close + 1 != host.size() || close == 1) return std::nullopt;
        for (char c : host.substr(1, close - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    } else {
        for (char c : host)
            if (!hostCharacter(c)) return std::nullopt;  // user information, a port, a path, a query or a fragment
    }
    return "https://" + std::string(host);
}

ordered_json scheduleJSON(const UpdateSchedule& s) {
    ordered_json j;
    j["minute"] = s.Minute;
    j["day"] = s.Day;
    return j;
}

ordered_json policyJSON(const UpdatePolicy& p) {
    ordered_json j;
    j["schema"] = p.Schema;
    j["revision"] = p.Revision;
    j["target_build"] = p.TargetBuild;
    j["required"] = p.Required;
    j["version"] = p.Version;
    j["notice"] = p.Notice;
    j["paused"] = p.Paused;
    j["configured"] = p.Configured;
    return j;
}

// Null leaves out at its defaults. Any other value that is not an object is an error, which
// start-up reports as a damaged state file.
bool decodeSchedule(const nlohmann::json& j, UpdateSchedule& out) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    return jf::readInt(j, "minute", "", out.Minute) && jf::readText(j, "day", "", out.Day);
}

// The UTC date of t as year-month-day, and the minute of its UTC day.
std::string utcDay(SysTime t) {
    // floor rounds towards the past, so a moment before 1970 also falls on its own day.
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// Whole minutes only: 05:40:59 UTC gives 340. The range is 0 to 1439, the same as UpdateSchedule's
// Minute.
int64_t utcMinute(SysTime t) {
    auto since = t - std::chrono::floor<std::chrono::days>(t);
    return std::chrono::duration_cast<std::chrono::minutes>(since).count();
}

// The bytes 0x12 0x34 give 0x1234, which is 4660; the range is 0 to 65535.
unsigned bigEndian16(const unsigned char b[2]) { return (static_cast<unsigned>(b[0]) << 8) | b[1]; }

Result<Reply> serviceStatusProbe(UserApp& app) {
    Command c;
    c.Op = "status";
    // A replacement call on the app goes first. Otherwise the timeout keeps a silent service from
    // holding the caller for longer than half a second.
    if (app.daemonRPC) return app.daemonRPC(c);
    return daemonCallTimeout(c, std::chrono::milliseconds(500));
}

bool activeIndexInside(const Reply& r) {
    // The sign is tested before the cast, since -1 as size_t would be a huge index. An empty
    // channel list fails for every index.
    return r.Version == kProtocolVersion && r.Active >= 0 && static_cast<size_t>(r.Active) < r.Channels.size();
}

}  // namespace

Result<StoredSchedule> decodeStoredSchedule(std::string_view text) {
    auto j = readJSON(text);
    if (!j || !(j->is_object() || j->is_null())) return fail("undecodable");
    StoredSchedule out;
    // A JSON null counts as a state with nothing stored, so revision 0 and the default schedule
    // come back.
    if (j->is_null()) return out;
    if (!jf::readUint(*j, "revision", "", out.revision)) return fail("undecodable");
    if (auto it = j->find("schedule"); it != j->end() && !decodeSchedule(*it, out.schedule)) return fail("undecodable");
    return out;
}

// --- build settings ---

Result<UpdateConfiguration> updateConfiguration(const UpdateSettings& s) {
    auto key = base64Decode(s.publicKey);
    // The size is checked on the decoded bytes, not on the base64 text.
    if (!key || key->size() != 32) return fail("ключ подписанных обновлений пока не настроен");
    auto origin = bareHTTPSOrigin(s.origin);
    if (!origin) return fail("источник подписанных обновлений пока не настроен");
    auto build = validUpdateBuild(s.build);
    if (!build) return build.error();
    return UpdateConfiguration{std::move(*key), std::move(*origin), *build};
}

std::optional<uint64_t> canonicalRevision(std::string_view text) {
    // One number has one spelling: "0" and "7" pass, "" and "007" fail.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (*b < '0' || *b > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(b, e, v);
    // from_chars reports overflow in ec and stops at the first foreign character, so
    // 18446744073709551616 and "12a" both fail.
    if (ec != std::errc() || p != e) return std::nullopt;
    return v;
}

// Any kind other than "delta" takes the full archive's name.
std::string UpdateObject::fileName() const { return Kind == "delta" ? "delta.patch" : "full.zip"; }

// --- the record ---

AppUpdater::AppUpdater(UserApp& a, UpdateSeams seams)
    : reportRequest(std::move(seams.reportRequest)),
      app(&a),
      updateVersion(seams.settings.version),
      random(std::move(seams.random)),
      account(seams.account ? std::move(seams.account) : providerUpdateAccount(a)),
      openSession(seams.openSession ? std::move(seams.openSession) : providerUpdateSessions(a)),
      archive(std::move(seams.archive)) {
    // An invalid build number does not stop construction: build stays 0 and updateConfiguration
    // gives the reason later in initUpdates.
    auto b = validUpdateBuild(seams.settings.build);
    build = b ? *b : 0;
    // This default and the listener's handlers hold a bare this, so they must not be called after
    // the record is gone.
    if (!archive) archive = [this](const callContext& ctx, const Reply& state) { return openArchive(ctx, state); };
    pace = [](MonoTime until, std::stop_token stop) {
        // A moment already past returns true at once, without looking at the stop token.
        auto left = until - steadyNow();
        return left <= MonoTime::duration::zero() || sleepFor(left, std::move(stop));
    };
    if (!random) random = [](unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; };
}

AppUpdater::~AppUpdater() {
    // Both listeners are moved out under mu but destroyed after it is released. Closing one waits
    // for its thread and connections, whose handlers may themselves be waiting for mu.
    std::unique_ptr<UpdateListener> l, retired;
    {
        std::lock_guard lk(mu);
        l = std::move(listener);
        retired = std::move(retiredListener);
    }
}

std::string AppUpdater::statePath() const { return app->stateDir + "/updates.json"; }

bool AppUpdater::randomBytes(unsigned char* out, size_t n) { return random(out, n); }

// Only these four values survive a restart; phase, progress and the errors live in memory alone.
// The whole file is rewritten each time, so a caller changes the record first and puts the old
// value back if this fails.
Status AppUpdater::saveLocked() {
    ordered_json j;
    j["revision"] = revision;
    j["schedule"] = scheduleJSON(schedule);
    j["policy"] = policyJSON(policy);
    j["auto_update"] = autoUpdate;
    std::string text;
    // dump throws on a string that is not UTF-8; caught here, it becomes an ordinary save error
    // and the file on disk is left as it was.
    try {
        text = j.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    return writePrivateAtomic(statePath(), text);
}

// --- the loopback listener ---

http::Limits UpdateListener::limits() {
    http::Limits l;
    l.headerBytes = 16 * 1024;
    l.bodyBytes = 4096;  // every route of the endpoint is a GET
    l.requestTime = std::chrono::seconds(5);
    l.idleTime = std::chrono::seconds(5);
    l.writeTime = std::chrono::seconds(10);  // nor one that never reads its replies
    l.maxConnections = 64;
    l.makeRoom = true;  // a client that never finishes its request must not keep the application out
    return l;
}

UpdateListener::UpdateListener(int fd, http::Handler handler, std::function<void(const Error&)> ended)
    : server_(std::move(handler), limits()) {
    // The application runs as this process's user; on loopback the user at
    // the other end is known, and nobody else's connection is served.
    server_.admit([self = ::geteuid()](int c) {
        auto peer = platform::loopbackPeerUID(c);
        return peer && *peer == self;
    });
    thread_ = std::thread([this, fd, ended = std::move(ended)] {
        // serve holds this thread until the listener is stopped or fails. ended then runs on this
        // same thread, so it must not destroy the listener: the destructor would join its own
        // thread.
        Status served = server_.serve(fd);
        if (!served && ended) ended(served.error());
    });
}

UpdateListener::~UpdateListener() {
    // The stop comes first, as join would otherwise wait for an accept loop that has no reason to
    // end.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

// --- start-up ---

void AppUpdater::startTask(std::function<void(std::stop_token)> work) {
    // Counted before the thread exists, so that stopTasks cannot miss a task about to start; the
    // catch below takes the count back if no thread could be made.
    tasks_->add();
    try {
        // The count outlives the record: what the work holds (the record
        // itself, say) goes before the count drops, so that whoever waited
        // for it can let the record go at once.
        std::thread([tasks = tasks_, work = std::move(work), stop = tasksStop_.get_token()]() mutable {
            struct Done {
                WaitGroup& wg;
                ~Done() { wg.done(); }
            } done{*tasks};
            // The work is moved out of the thread's closure, which itself lives until after the
            // count has dropped. Clearing run below then releases the captured objects in time.
            auto run = std::move(work);
            run(stop);
            run = nullptr;
        }).detach();
    } catch (...) {
        tasks_->done();
        throw;
    }
}

// The stop is final: a task started later gets a token that is already stopped. Call this neither
// from a task, which would wait for itself, nor with mu held, which tasks may need in order to
// finish.
void AppUpdater::stopTasks() {
    tasksStop_.request_stop();
    tasks_->wait();
}

void AppUpdater::startAwareness() {
    // Needs a record owned by a shared_ptr. The task holds a strong reference, so the record stays
    // alive until the loop ends.
    auto self = shared_from_this();
    startTask([self](std::stop_token stop) { self->awarenessLoop(stop); });
}

void AppUpdater::startSchedule() {
    auto self = shared_from_this();
    startTask([self](std::stop_token stop) {
        // The wait comes first, so the first tick is a minute after start-up. The port is retried
        // before the check because scheduleCheck does nothing without a listener.
        while (sleepFor(std::chrono::seconds(60), stop)) {
            self->retryListener();
            self->scheduleCheck(now());
        }
    });
}

std::unique_ptr<UpdateListener> AppUpdater::listenLocked() {
    auto fd = http::listenTCP(kUpdateAddress, kUpdatePort);
    if (!fd) {
        awaitingPort = true;
        lastError = setupError = kUpdatePortTaken;
        return nullptr;
    }
    awaitingPort = false;
    // The number travels with the listener's callback, which lets listenerEnded tell a late
    // message of an older listener from one about the current listener.
    const uint64_t generation = ++listenerGeneration;
    // The server thread starts here while the caller still holds mu; requests that need mu wait
    // until the state below is settled.
    listener = std::make_unique<UpdateListener>(
        *fd, [this](const http::Request& r) { return serveHTTP(r); },
        [this, generation](const Error& why) { listenerEnded(generation, why); });
    // A failed save gives the listener up and leaves the member empty. awaitingPort is already
    // false, so the schedule's ticks do not try again after this failure.
    if (!saveLocked()) {
        lastError = setupError = "не удалось сохранить настройки обновлений";
        return std::move(listener);
    }
    // Only the port's own message is cleared; an error recorded for another reason stays visible.
    if (lastError == kUpdatePortTaken) lastError.clear();
    setupError.clear();
    return nullptr;
}

void AppUpdater::retryListener() {
    // Declared before the lock, so that both close after it is released.
    std::unique_ptr<UpdateListener> retired, closing;
    std::lock_guard lk(mu);
    // Collected on every call, even when the port needs no new try, so an ended listener is closed
    // by the next tick at the latest.
    retired = std::move(retiredListener);
    if (!awaitingPort || listener) return;
    closing = listenLocked();
}

void AppUpdater::listenerEnded(uint64_t generation, const Error& why) {
    {
        std::lock_guard lk(mu);
        // An empty member means the listener was already given up or is being closed. A different
        // number means a newer one has taken over: the end of listener 3 must not retire listener
        // 4.
        if (!listener || generation != listenerGeneration) return;
        // Closed later on another thread: this one is the listener's own.
        retiredListener = std::move(listener);
        awaitingPort = true;
        lastError = setupError = kUpdatePortTaken;
    }
    event(app->log.get(), "error", "порт_обновлений_потерян", {{"ошибка", why}});
}

void initUpdates(UserApp& app) { initUpdates(app, UpdateSeams{}); }

void initUpdates(UserApp& app, UpdateSeams seams) {
    UpdateStatusProbe status = std::move(seams.status);
    UpdateFetch fetch = std::move(seams.fetch);
    // Copied rather than moved, because the constructor reads seams.settings too.
    UpdateSettings settings = seams.settings;
    auto u = std::make_shared<AppUpdater>(app, std::move(seams));
    // Comes before listenLocked, whose save writes the policy and the automatic update choice back
    // from the record.
    u->loadAwareness();
    // The awareness loop runs however start-up ends, configured or not.
    struct StartAwareness {
        AppUpdater& u;
        ~StartAwareness() { u.startAwareness(); }
    } awareness{*u};
    // Published before the first early return, so an unconfigured service still answers its routes
    // and can say why.
    app.updates = u;

    auto unconfigured = [&](const std::string& why) {
        std::lock_guard lk(u->mu);
        u->lastError = why;
        u->setupError = why;
    };

    auto cfg = updateConfiguration(settings);
    if (!cfg) return unconfigured(cfg.error().message);
    // These fields are later read without the lock, so they are filled before the listener and the
    // schedule start their threads.
    u->key = cfg->key;
    u->origin = cfg->origin;
    u->build = cfg->build;
    UserApp* a = &app;
    AppUpdater* self = u.get();
    u->status = status ? std::move(status) : UpdateStatusProbe([a] { return serviceStatusProbe(*a); });
    // The function is stored in the record itself, so it holds a bare pointer; a shared one would
    // keep the record alive for ever.
    u->fetch = fetch ? std::move(fetch) : UpdateFetch([self](const callContext& ctx) { return self->fetchMetadata(ctx); });

    auto text = readOwnFileUpTo(u->statePath(), kMaxUpdateStateBytes + 1);
    // A file that cannot be read counts like an empty one: revision 0 and a new random minute. A
    // file with content that cannot be decoded leaves the service unconfigured instead.
    bool empty = !text || text->empty();
    StoredSchedule stored;
    if (!empty) {
        auto decoded = decodeStoredSchedule(*text);
        if (!decoded || decoded->schedule.Minute < 0 || decoded->schedule.Minute > 1439)
            return unconfigured("повреждено сохранённое разрешение обновления");
        stored = *decoded;
    }
    u->revision = stored.revision;
    u->schedule = stored.schedule;
    if (empty) {
        unsigned char b[2];
        if (!u->randomBytes(b, sizeof b)) return unconfigured("не удалось подготовить проверку обновлений");
        // Spreads installations over the day: 4660 % 1440 is 340, which is 05:40 UTC.
        // listenLocked's save stores the minute, so later starts keep it.
        u->schedule.Minute = bigEndian16(b) % 1440;
    }

    unsigned char cap[32];
    // Drawn anew at each start and not among the values saveLocked writes, so a capability from an
    // earlier run no longer matches.
    if (!u->randomBytes(cap, sizeof cap)) return unconfigured("не удалось защитить проверку обновлений");
    u->capability = hexOf(cap, sizeof cap);

    std::unique_ptr<UpdateListener> closing;
    {
        std::lock_guard lk(u->mu);
        closing = u->listenLocked();
    }
    if (closing) return;  // closing stops the server outside the lock its handler takes
    // Configured, or waiting for the port, which the schedule's ticks try again.
    u->startSchedule();
}

// --- the schedule ---

void AppUpdater::scheduleCheck(SysTime t) {
    std::lock_guard lk(mu);
    std::string day = utcDay(t);
    // At most one check a day is made due, and none before the minute. A helper started later in
    // the day still gets its check, since any later minute passes.
    if (!listener || day == schedule.Day || utcMinute(t) < schedule.Minute) return;
    if (!scheduledAt) {
        unsigned char b[2];
        if (!randomBytes(b, sizeof b)) {
            lastError = "не удалось назначить проверку обновлений";
            return;
        }
        // A delay of 0 to 300 seconds, drawn once and kept between ticks. With minute 340, a tick
        // at 05:40:30 and the draw 4660, 4660 % 301 is 145, so the moment is 05:42:55 and the tick
        // at 05:43:30 makes the check due.
        scheduledAt = t + std::chrono::seconds(bigEndian16(b) % 301);
    }
    if (t < *scheduledAt) return;
    std::string old = schedule.Day;
    // The day is stored before the check is made due, so a restart does not repeat it. If the save
    // fails the old day returns and scheduledAt stays, and the next tick tries again without a new
    // delay.
    schedule.Day = day;
    if (!saveLocked()) {
        schedule.Day = old;
        lastError = "не удалось сохранить расписание обновлений";
        return;
    }
    scheduledAt.reset();
    due = true;
}

// --- the probes ---

Result<Reply> AppUpdater::active() {
    // status is empty when start-up ended before setting it; that, a failed probe and an unusable
    // reply all give the same answer.
    Result<Reply> r = status ? status() : Result<Reply>(fail(kUpdateNeedsService));
    if (r && r->OK && activeIndexInside(*r)) return r;
    return fail(kUpdateNeedsService);
}

bool sameActiveChannel(const Reply& a, const Reply& b) {
    // Both indexes are checked before either list is read, so two replies without a usable active
    // channel never count as the same.
    if (!activeIndexInside(a) || !activeIndexInside(b)) return false;
    return sameMigrationChannel(a.Channels[static_cast<size_t>(a.Active)], b.Channels[static_cast<size_t>(b.Active)]);
}

}  // namespace velor
