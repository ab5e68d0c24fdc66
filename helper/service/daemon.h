// The system service's start-up and its one-shot health check.
#pragma once

#include <signal.h>

#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "helper/channels.h"
#include "helper/command.h"
#include "helper/flags.h"
#include "helper/paths.h"

namespace velor {

// The system service (-daemon); the process's exit status.
int runDaemon(const Flags& f, Config cfg);

// Takes the service's single-instance lock in stateDir; the open descriptor,
// which holds the lock until the process ends.
Result<int> acquireDaemonLock(const std::string& stateDir);

// The service's signal task: waits for one of set (blocked in every thread)
// and returns it, or returns 0 once stop is requested.
int awaitSignal(const sigset_t& set, std::stop_token stop);

// -daemon-health: the exit status (failures are fatal).
int runDaemonHealth(const Flags& f);

// The channel part of the health check: the reply's protocol and, for an
// expected running channel, that the legacy lab channel runs as channel 0.
Status checkMigrationHealth(const std::string& version, const std::string& runningChannelID,
                            const std::optional<Config>& legacy, const Reply& res);

}  // namespace velor
