// updates.json, read twice as the user helper starts: the awareness record
// takes all four keys, the schedule's start-up the revision and the schedule.
#include <cstring>
#include <mutex>

#include "fuzz/scratch.h"
#include "fuzz/target.h"
#include "helper/app.h"
#include "helper/update/updater.h"

namespace velor {
namespace {

struct Home {
    fuzz::ScratchFolder scratch;
    UserApp app;
    Home() { app.stateDir = scratch.path(); }
};

UpdateSeams quietSeams() {
    UpdateSeams s;
    s.random = [](unsigned char* out, size_t n) {
        std::memset(out, 0, n);
        return true;
    };
    return s;
}

bool sameRecord(const AppUpdater& a, const AppUpdater& b) {
    return a.revision == b.revision && a.schedule == b.schedule && a.policy == b.policy &&
           a.autoUpdate == b.autoUpdate;
}

VELOR_FUZZ_TARGET(update_state) {
    static Home home;
    AppUpdater fresh(home.app, quietSeams());
    fuzz::writeScratchFile(fresh.statePath(), input);
    AppUpdater u(home.app, quietSeams());
    u.loadAwareness();
    auto stored = decodeStoredSchedule(input);
    // Whatever the awareness record took, start-up takes alike.
    if (!sameRecord(u, fresh)) {
        fuzz::check(stored.has_value(), "the awareness took a file start-up refuses");
        fuzz::check(stored->revision == u.revision && stored->schedule == u.schedule,
                    "the two readers of updates.json disagree");
    }
    // What the record writes both read back as it was.
    {
        std::lock_guard lk(u.mu);
        fuzz::check(static_cast<bool>(u.saveLocked()), "updates.json is written");
    }
    AppUpdater back(home.app, quietSeams());
    back.loadAwareness();
    fuzz::check(sameRecord(back, u), "the awareness record survives its file");
    auto text = fuzz::readScratchFile(u.statePath());
    auto again = decodeStoredSchedule(text);
    fuzz::check(again.has_value() && again->revision == u.revision && again->schedule == u.schedule,
                "the schedule survives its file");
}

}  // namespace
}  // namespace velor
