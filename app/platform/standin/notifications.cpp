/*
 * Keeps a simulated notification centre's state in one JSON file that several centres and
 * processes can share. A change reads the record, alters it and writes it back while a sibling
 * lock file is held, so no writer works from a stale copy. Authorization answers and delegate
 * calls run on the centre's worker thread, fed by a job queue; between jobs that thread looks at
 * the file for waiting responses. Calls to the delegate hold delegateMu_, but the file lock is
 * released first, because a response's completion takes it again.
 */
#include "app/platform/standin/notifications.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/platform/standin/sim_home.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "common/read_file.h"

namespace velor::app {
namespace {

// One application's notifications; anything larger is not ours.
constexpr size_t kMaxFileBytes = 256 * 1024;
// In bytes, not characters: a text of 4096 bytes passes and one of 4097 is refused.
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxCategories = 16;
constexpr size_t kMaxActions = 8;
// The centre keeps the newest of these; the user's queue refuses more.
constexpr size_t kMaxKept = 32;
// Responses handed to the delegate per look at the file.
constexpr size_t kResponsesPerRound = 16;
constexpr auto kResponsePoll = std::chrono::milliseconds(200);

using nlohmann::json;

// The file's lock: a sibling file held with flock, which also orders the
// threads of this process (each takes its own open file description).
class FileLock {
public:
    // Blocks until the lock is held or error() is set; callers check error() before touching the
    // record. The lock sits on a sibling because the record itself is replaced on each write, and
    // a lock on the old file would not exclude those who open the new one.
    explicit FileLock(const std::string& path) {
        // The result of mkdir is not needed: an existing folder is fine, and a folder that could
        // not be made shows as a failing open. Close-on-exec matters here, since a child that
        // inherited the descriptor would keep the lock alive.
        std::string dir = path.substr(0, path.rfind('/'));
        ::mkdir(dir.c_str(), 0700);
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = lastSysError("open", path + ".lock");
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = lastSysError("flock", path + ".lock");
            return;
        }
    }
    ~FileLock() {
        // Closing the only descriptor of this open file description also releases the flock.
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    const std::optional<Error>& error() const { return error_; }

private:
    int fd_ = -1;
    std::optional<Error> error_;
};

// Like number, flag and list below, leaves out untouched when the key is absent, so the default of
// the struct stands. A key that is present with another type, null included, is an error.
velor::Status text(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!it->is_string()) return fail(std::string("notifications: ") + key + " is not text");
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > kMaxText) return fail(std::string("notifications: ") + key + " is too long");
    out = s;
    return {};
}

template <class T>
velor::Status number(const json& o, const char* key, T& out) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!it->is_number_integer()) return fail(std::string("notifications: ") + key + " is not an integer");
    out = it->get<T>();
    return {};
}

velor::Status flag(const json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!it->is_boolean()) return fail(std::string("notifications: ") + key + " is not a boolean");
    out = it->get<bool>();
    return {};
}

// The list under key, each element an object decoded by one; at most max.
template <class T, class F>
velor::Status list(const json& o, const char* key, size_t max, std::vector<T>& out, F one) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!it->is_array() || it->size() > max) return fail(std::string("notifications: bad list ") + key);
    // Elements are appended as they are decoded, so a failure halfway leaves a partly filled list;
    // decode then drops the whole record.
    for (const json& e : *it) {
        if (!e.is_object()) return fail(std::string("notifications: bad element of ") + key);
        T v;
        if (auto st = one(e, v); !st) return st;
        out.push_back(std::move(v));
    }
    return {};
}

velor::Status decodeRequest(const json& e, NotificationRequest& r) {
    // The braces evaluate every field first, left to right, and the loop then returns the first
    // failure in that order.
    for (auto st : {text(e, "identifier", r.identifier), text(e, "category", r.category), text(e, "title", r.title),
                    text(e, "body", r.body), flag(e, "default_sound", r.defaultSound)})
        if (!st) return st;
    return {};
}

json encodeRequest(const NotificationRequest& r) {
    return {{"identifier", r.identifier}, {"category", r.category}, {"title", r.title},
            {"body", r.body},             {"default_sound", r.defaultSound}};
}

velor::Status decodeResponse(const json& e, NotificationResponse& r) {
    for (auto st : {text(e, "identifier", r.identifier), text(e, "category", r.category), text(e, "action", r.action)})
        if (!st) return st;
    return {};
}

json encodeResponse(const NotificationResponse& r) {
    return {{"identifier", r.identifier}, {"category", r.category}, {"action", r.action}};
}

// Strict about known keys and silent about others: an unknown key is ignored, and is gone after
// the next write because encode writes only the fields of the record.
Result<SimNotificationRecord> decode(const std::string& data) {
    auto j = readJSON(data);
    if (!j) return fail("notifications: " + j.error().message);
    if (!j->is_object()) return fail("notifications: not an object");
    SimNotificationRecord r;
    const json& o = *j;
    auto category = [](const json& e, NotificationCategory& c) -> velor::Status {
        if (auto st = text(e, "identifier", c.identifier); !st) return st;
        if (auto st = number(e, "options", c.options); !st) return st;
        if (auto st = list(e, "actions", kMaxActions, c.actions,
                           [](const json& a, NotificationAction& act) -> velor::Status {
                               for (auto st : {text(a, "identifier", act.identifier), text(a, "title", act.title),
                                               flag(a, "foreground", act.foreground)})
                                   if (!st) return st;
                               return {};
                           });
            !st)
            return st;
        // These are plain strings, which list would refuse because it wants objects, so they are
        // checked here with the same limit as the actions.
        auto it = e.find("intent_identifiers");
        if (it == e.end()) return {};
        if (!it->is_array() || it->size() > kMaxActions) return fail("notifications: bad intent identifiers");
        for (const json& s : *it) {
            if (!s.is_string() || s.get_ref<const std::string&>().size() > kMaxText)
                return fail("notifications: bad intent identifier");
            c.intentIdentifiers.push_back(s.get<std::string>());
        }
        return {};
    };
    auto delivered = [](const json& e, SimNotificationRecord::Delivered& d) -> velor::Status {
        if (auto st = decodeRequest(e, d.request); !st) return st;
        return number(e, "presented", d.presented);
    };
    // Absent keys keep the record's defaults: "{}" decodes to empty lists, zero counters and grant
    // true.
    for (auto st : {list(o, "categories", kMaxCategories, r.categories, category), flag(o, "grant", r.grant),
                    number(o, "authorization_requests", r.authorizationRequests),
                    list(o, "pending", kMaxKept, r.pending, decodeRequest),
                    list(o, "delivered", kMaxKept, r.delivered, delivered), number(o, "added", r.added),
                    list(o, "responses", kMaxKept, r.responses, decodeResponse), number(o, "completed", r.completed)})
        if (!st) return st.error();
    return r;
}

// The key names must stay equal to those decode looks up: a renamed key would not fail, it would
// come back as the default.
std::string encode(const SimNotificationRecord& r) {
    json categories = json::array();
    for (const auto& c : r.categories) {
        json actions = json::array();
        for (const auto& a : c.actions)
            actions.push_back({{"identifier", a.identifier}, {"title", a.title}, {"foreground", a.foreground}});
        categories.push_back({{"identifier", c.identifier},
                              {"actions", actions},
                              {"intent_identifiers", c.intentIdentifiers},
                              {"options", c.options}});
    }
    json pending = json::array(), delivered = json::array(), responses = json::array();
    for (const auto& p : r.pending) pending.push_back(encodeRequest(p));
    for (const auto& d : r.delivered) {
        json e = encodeRequest(d.request);
        e["presented"] = d.presented;
        delivered.push_back(e);
    }
    for (const auto& x : r.responses) responses.push_back(encodeResponse(x));
    json o = {{"categories", categories}, {"grant", r.grant},   {"authorization_requests", r.authorizationRequests},
              {"pending", pending},       {"delivered", delivered}, {"added", r.added},
              {"responses", responses},   {"completed", r.completed}};
    // Texts are ours or the user's and may hold broken UTF-8: replace, never throw.
    return o.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The caller holds the FileLock. A missing file is the default record, so the first update creates
// it.
Result<SimNotificationRecord> readUnlocked(const std::string& path) {
    // One byte more than allowed is asked for, so that a file over the limit can be told from one
    // that just fits: 262144 bytes pass, 262145 do not.
    auto data = readOwnFileUpTo(path, kMaxFileBytes + 1);
    if (!data && data.error().code == ENOENT) return SimNotificationRecord{};
    if (!data) return data.error();
    if (data->size() > kMaxFileBytes) return fail("notifications: " + path + " is too large");
    return decode(*data);
}

// Reads, changes and writes the record under the file's lock.
velor::Status update(const std::string& path, const std::function<void(SimNotificationRecord&)>& change) {
    // Held until the write has returned. The change must not call update or read on the same path:
    // it would open a second descriptor, and flock would wait for ever for the first.
    FileLock lock(path);
    if (lock.error()) return *lock.error();
    auto r = readUnlocked(path);
    // An unreadable record is left as it is rather than replaced by a fresh one.
    if (!r) return r.error();
    change(*r);
    return writeFileReplacing(path, encode(*r));
}

// New entries are at the back, so the oldest go from the front: with 33 entries the first one is
// erased. The limit is also the one decode enforces, so a longer list would make the file
// unreadable.
template <class T>
void keepNewest(std::vector<T>& v) {
    if (v.size() > kMaxKept) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - kMaxKept));
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    for (const auto& i : ids)
        if (i == id) return true;
    return false;
}

}  // namespace

// Without a home folder the path is empty; the members then skip the file, and authorization
// requests are answered with false.
SimNotificationCenter::SimNotificationCenter() : SimNotificationCenter(defaultPath().value_or(std::string())) {}

// worker_ is the last member declared, so the mutexes, the queue and the path exist before its
// thread starts using them.
SimNotificationCenter::SimNotificationCenter(std::string path)
    : path_(std::move(path)), worker_([this](std::stop_token stop) { run(stop); }) {}

// The jthread joins when it is destroyed, before the members it uses. Jobs still queued are
// dropped, so an authorization request may go unanswered.
SimNotificationCenter::~SimNotificationCenter() {
    worker_.request_stop();
    jobsCv_.notify_all();
}

Result<std::string> SimNotificationCenter::defaultPath() {
    auto folder = simHomeFolder();
    if (!folder) return folder.error();
    return *folder + "/notifications.json";
}

Result<SimNotificationRecord> SimNotificationCenter::read(const std::string& path) {
    FileLock lock(path);
    if (lock.error()) return *lock.error();
    return readUnlocked(path);
}

velor::Status SimNotificationCenter::setGrant(const std::string& path, bool grant) {
    return update(path, [grant](SimNotificationRecord& r) { r.grant = grant; });
}

velor::Status SimNotificationCenter::respond(const std::string& path, const NotificationResponse& response) {
    bool full = false;
    auto st = update(path, [&](SimNotificationRecord& r) {
        // The change cannot return a failure itself, so it leaves a flag for after the update.
        // With 32 responses waiting, the next one is refused and the list stays as it was.
        if (r.responses.size() >= kMaxKept) full = true;
        else r.responses.push_back(response);
    });
    if (!st) return st;
    if (full) return fail("notifications: too many responses waiting");
    return {};
}

void SimNotificationCenter::setDelegate(NotificationDelegate* delegate) {
    // Waits for a delegate call in progress, so once this returns the former delegate is no longer
    // called. For the same reason a delegate must not call this from inside its own callbacks: the
    // mutex is not recursive.
    std::lock_guard lk(delegateMu_);
    delegate_ = delegate;
}

void SimNotificationCenter::setCategories(std::vector<NotificationCategory> categories) {
    if (path_.empty()) return;
    // The first 16 are kept, since decode would refuse the file with more.
    if (categories.size() > kMaxCategories) categories.resize(kMaxCategories);
    (void)update(path_, [&](SimNotificationRecord& r) { r.categories = std::move(categories); });
}

// The answer arrives on the worker thread, not the caller's. Counting the request and reading the
// grant happen in one locked update.
void SimNotificationCenter::requestAuthorization(unsigned, std::function<void(bool granted)> answered) {
    enqueue([this, answered = std::move(answered)] {
        bool grant = false;
        if (!path_.empty()) {
            auto st = update(path_, [&](SimNotificationRecord& r) {
                ++r.authorizationRequests;
                grant = r.grant;
            });
            // The change may have set grant before the write failed; a request that was not
            // recorded counts as refused.
            if (!st) grant = false;
        }
        answered(grant);
    });
}

void SimNotificationCenter::add(const NotificationRequest& request) {
    if (path_.empty()) return;
    // No trigger: delivered at once, replacing one of the same identifier.
    auto st = update(path_, [&](SimNotificationRecord& r) {
        // Replacing moves the notification to the back as the newest. Adding one identifier twice
        // leaves one delivered entry, while added grows by two.
        std::erase_if(r.delivered, [&](const auto& d) { return d.request.identifier == request.identifier; });
        r.delivered.push_back({request, 0});
        keepNewest(r.delivered);
        ++r.added;
    });
    if (!st) return;
    // The application is taken to be active: its delegate decides how it shows.
    enqueue([this, request] {
        unsigned options = 0;
        {
            // The delegate is asked under its mutex, and the file is updated only after that mutex
            // is released.
            std::lock_guard lk(delegateMu_);
            if (!delegate_) return;
            options = delegate_->willPresent(request);
        }
        (void)update(path_, [&](SimNotificationRecord& r) {
            // The whole request is compared, not just the identifier, so options given for an
            // older text are not written to a newer one that replaced it.
            for (auto& d : r.delivered)
                if (d.request == request) d.presented = options;
        });
    });
}

// add delivers at once and never fills this list, so entries here come from the file itself.
void SimNotificationCenter::removePending(const std::vector<std::string>& identifiers) {
    if (path_.empty()) return;
    (void)update(path_, [&](SimNotificationRecord& r) {
        std::erase_if(r.pending, [&](const auto& p) { return listed(identifiers, p.identifier); });
    });
}

void SimNotificationCenter::removeDelivered(const std::vector<std::string>& identifiers) {
    if (path_.empty()) return;
    (void)update(path_, [&](SimNotificationRecord& r) {
        std::erase_if(r.delivered, [&](const auto& d) { return listed(identifiers, d.request.identifier); });
    });
}

void SimNotificationCenter::enqueue(std::function<void()> job) {
    {
        std::lock_guard lk(jobsMu_);
        jobs_.push_back(std::move(job));
    }
    jobsCv_.notify_all();
}

void SimNotificationCenter::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::deque<std::function<void()>> jobs;
        {
            std::unique_lock lk(jobsMu_);
            // Real time on purpose: this is the simulated user's side, not a rule of the application.
            jobsCv_.wait_for(lk, stop, kResponsePoll, [this] { return !jobs_.empty(); });
            // Taking the whole queue lets the jobs run without jobsMu_, so a job or the delegate
            // can enqueue more; those run in the next round.
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) {
            if (stop.stop_requested()) return;
            job();
        }
        if (!path_.empty()) deliverResponses();
    }
}

// Without a delegate the responses stay in the file until one is set.
void SimNotificationCenter::deliverResponses() {
    {
        std::lock_guard lk(delegateMu_);
        if (!delegate_) return;
    }
    std::vector<NotificationResponse> taken;
    {
        FileLock lock(path_);
        if (lock.error()) return;
        auto r = readUnlocked(path_);
        if (!r || r->responses.empty()) return;
        // With 20 waiting, this round takes 16 and the next one 4.
        size_t n = std::min(r->responses.size(), kResponsesPerRound);
        taken.assign(r->responses.begin(), r->responses.begin() + static_cast<std::ptrdiff_t>(n));
        r->responses.erase(r->responses.begin(), r->responses.begin() + static_cast<std::ptrdiff_t>(n));
        // Removed from the file before they are delivered, so a response is handed over at most
        // once. If the write fails nothing is delivered, and the next round tries again.
        if (!writeFileReplacing(path_, encode(*r))) return;
    }
    for (const auto& response : taken) {
        // The completion captures a copy of the path instead of this, so the delegate may run it
        // later, even after the centre is gone.
        std::string path = path_;
        std::lock_guard lk(delegateMu_);
        if (!delegate_) return;
        delegate_->didReceive(response, [path] { (void)update(path, [](SimNotificationRecord& r) { ++r.completed; }); });
    }
}

}  // namespace velor::app
