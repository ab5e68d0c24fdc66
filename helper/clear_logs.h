// Clearing the logs of both roles.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace velor {

struct ServiceApp;
struct UserApp;

// What either role answers when some of its logs could not be deleted.
inline constexpr const char* clearLogsFailed = "не удалось удалить часть журналов";

// The user helper's: its own journal. Fails with clearLogsFailed when a deletion failed.
Status clearJournals(UserApp& app);
// The system service's: its journal, the engine tail with its incident journal,
// and engine.log. Deletes all it can, and fails with clearLogsFailed when any
// deletion failed.
Status clearJournals(ServiceApp& app);

// Deletes every incident snapshot "сбой-*.txt" of dir; clearLogsFailed when
// one could not be deleted.
Status deleteIncidentSnapshots(const std::string& dir);

// The user helper's clearing of all logs: its own journals, its incident
// snapshots, then the system service's logs through clearService (the command
// "clear_logs"). Every step runs whatever the others did; the service's error
// comes first, else clearLogsFailed when a deletion of the user helper's failed.
Status clearAllLogs(UserApp& app, const std::function<Status()>& clearService);

}  // namespace velor
