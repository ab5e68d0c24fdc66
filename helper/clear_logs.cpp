/*
 * Empties the journals of either role and deletes incident snapshots, going on after a failed step
 * so that one stuck file does not keep the rest. The first error of a function goes to the process
 * log, and its caller gets a fixed text instead.
 */
#include "helper/clear_logs.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/proclog.h"
#include "common/text.h"
#include "helper/app.h"
#include "helper/export.h"
#include "platform/platform.h"

namespace velor {

namespace {

// The caller shows only the fixed text; the process log keeps what went wrong.
Status judged(const Status& s) {
    if (s) return s;
    logLine("журналы очищены не полностью: " + s.error().message);
    return fail(clearLogsFailed);
}

}  // namespace

Status clearJournals(UserApp& app) {
    if (!app.log) return {};
    return judged(app.log->clear());
}

Status clearJournals(ServiceApp& app) {
    // A default Status is success, so note stores the first failure and ignores later ones.
    Status result;
    auto note = [&](Status s) {
        if (!s && result) result = s;
    };
    if (app.log) note(app.log->clear());
    if (app.engineLog) note(app.engineLog->clear());
    const std::string engineLog = platform::hostPath(serviceEngineLog);
    // A file already gone is the wanted outcome, not an error.
    if (::unlink(engineLog.c_str()) != 0 && errno != ENOENT) note(lastSysError("remove", engineLog));
    return judged(result);
}

Status deleteIncidentSnapshots(const std::string& dir) {
    Status result;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return {};
        return judged(lastSysError("open", dir));
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Both ends must match, so other files in the directory, state.json among them, stay.
        if (!startsWith(name, "сбой-") || !endsWith(name, ".txt")) continue;
        std::string path = dir + "/" + name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && result) result = lastSysError("remove", path);
    }
    ::closedir(d);
    return judged(result);
}

Status clearAllLogs(UserApp& app, const std::function<Status()>& clearService) {
    Status journals = clearJournals(app);
    Status snapshots = deleteIncidentSnapshots(app.stateDir);
    Status service = clearService();
    // All three steps have run by now; this order only picks which failure is reported, the
    // service's first.
    if (!service) return service;
    if (!journals) return journals;
    return snapshots;
}

}  // namespace velor
