// The bodies of the control socket's update routes (preferences, report,
// intent), through the routes themselves: a body the route refuses changes
// nothing, one it takes leaves the record within its bounds.
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common/json_reader.h"
#include "fuzz/scratch.h"
#include "fuzz/target.h"
#include "helper/app.h"
#include "helper/update/update.h"
#include "helper/update/updater.h"

namespace velor {
namespace {

// The same string is given to the updater and sent in the session header, so a post with
// capability set matches it and one without the header has to end in 401.
const std::string kCapability(64, 'c');

struct Service {
    fuzz::ScratchFolder scratch;
    UserApp app;
    std::shared_ptr<AppUpdater> u;
    http::Router router;

    // The state folder and the background context are set before the updater is built on app, and
    // the routes are registered once app.updates is filled. The random source writes zeros, so
    // what it feeds does not vary between runs.
    Service() {
        app.stateDir = scratch.path();
        app.setBackgroundContext(std::stop_source());
        UpdateSeams s;
        s.random = [](unsigned char* out, size_t n) {
            std::memset(out, 0, n);
            return true;
        };
        s.status = [] { return Result<Reply>(fail("помощник не установлен")); };
        u = std::make_shared<AppUpdater>(app, std::move(s));
        u->build = 12;
        u->capability = kCapability;
        app.updates = u;
        registerUpdateRoutes(app, router);
    }
    // Cancelling comes before waiting, so that workers are told to stop, and the updater is
    // dropped from app after the wait, when no background worker can still be using it.
    ~Service() {
        app.cancelBackground();
        app.backgroundWorkers.wait();
        app.updates.reset();
    }

    http::Response post(const std::string& path, std::string_view body, bool capability = false) {
        http::Request r;
        r.method = "POST";
        r.target = r.path = path;
        r.body = std::string(body);
        if (capability) r.headers.emplace_back(kUpdateSessionHeader, kCapability);
        return router.dispatch(r);
    }
};

struct Snapshot {
    bool autoUpdate;
    std::string phase, failureCode;
    int64_t progress, reportTarget;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(AppUpdater& u) {
    // All five fields are copied under one lock, so a snapshot cannot mix values from before and
    // after an update.
    std::lock_guard lk(u.mu);
    return {u.autoUpdate, u.phase, u.failureCode, u.progress, u.reportTarget};
}

VELOR_FUZZ_TARGET(update_bodies) {
    // One service lives through all inputs, so the record carries over from one to the next. The
    // checks therefore compare with a snapshot taken just before, not with starting values.
    static Service service;
    AppUpdater& u = *service.u;
    // The reader looks at the first 4096 bytes only; a body it takes is an object there.
    auto doc = readJSON(input.substr(0, 4096));
    const bool object = doc && doc->is_object();

    Snapshot before = snapshot(u);
    http::Response pref = service.post("/updates/preferences", input);
    fuzz::check(pref.status == 200 || pref.status == 400, "preferences answer 200 or 400");
    Snapshot after = snapshot(u);
    if (pref.status == 200) {
        // {"auto_update":true} may be taken; {"auto_update":true,"x":1} and {"auto_update":1} must
        // be refused.
        fuzz::check(object && doc->size() == 1 && doc->contains("auto_update") && (*doc)["auto_update"].is_boolean(),
                    "preferences took a body of other keys");
        fuzz::check(after.autoUpdate == (*doc)["auto_update"].get<bool>(), "preferences set another value");
    } else {
        fuzz::check(after == before, "refused preferences changed the record");
    }

    // Accepted preferences may just have changed the record, so the report is measured against the
    // state they left.
    before = after;
    http::Response report = service.post("/updates/report", input);
    fuzz::check(report.status == 200 || report.status == 400, "a report answers 200 or 400");
    after = snapshot(u);
    if (report.status == 200) {
        // A body of null may be taken as well as an object.
        fuzz::check(object || (doc && doc->is_null()), "a report taken from what is not an object");
        fuzz::check(after.progress >= 0 && after.progress <= 100, "a report's progress out of bounds");
        fuzz::check(after.reportTarget >= 0 && after.reportTarget <= 9999, "a report's build out of bounds");
        // Both directions are checked: a failed phase has a code, and any other phase has none.
        fuzz::check((after.phase == "failed") == !after.failureCode.empty(), "a failure code without failure");
    } else {
        fuzz::check(after == before, "a refused report changed the record");
    }

    // No release is confirmed here, so no intent is ever recorded.
    http::Response intent = service.post("/updates/intent", input, true);
    fuzz::check(intent.status == 400 || intent.status == 403, "an intent answered without a release");
    fuzz::check(::access((service.scratch / "update-intent.json").c_str(), F_OK) != 0, "an intent was written");
    fuzz::check(service.post("/updates/intent", input).status == 401, "an intent without the capability");
}

}  // namespace
}  // namespace velor
