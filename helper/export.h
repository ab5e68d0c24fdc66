// Log export: one zip file with both roles' journals, recent incident snapshots,
// the state files, a live network snapshot and a readable summary; and the
// version facts the user helper's start-up journals as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct UserApp;

// The system service's journals and its leftover engine log, and the installed
// engine, as fixed paths (resolved through the platform root when used).
inline constexpr std::string_view serviceJournalFolder = "/Library/Application Support/Velor/logs";
inline constexpr std::string_view serviceEngineLog = "/Library/Application Support/Velor/engine.log";
inline constexpr std::string_view installedEngine = "/Library/PrivilegedHelperTools/Velor/netcore";

// Incident snapshots older than this are left out of an export.
inline constexpr std::chrono::seconds incidentMaxAge{604'800};
// How many warn and error lines the summary lists.
inline constexpr size_t summarySeriousLines = 200;

// "Велор-журналы-2026-12-16-0605.zip": the default file name of an export at now.
std::string exportName(SysTime now);

// Writes the export to destination, or to the default file in the user's
// Downloads folder when destination is empty, and answers the path written.
// The archive is built in a temporary sibling and renamed into place only when
// complete, so a failed export leaves an older file of that name untouched and
// nothing of its own behind; a symbolic link at the path is replaced, never
// followed.
Result<std::string> exportJournals(UserApp& app, const std::string& destination, SysTime now);

// The summary.txt of an export made at now.
std::string exportSummary(UserApp& app, SysTime now);

// The installed engine's version: the first line its "version" prints, trimmed;
// "неизвестна" when it cannot be run or fails.
std::string engineVersion(const std::string& path);
// The macOS product version; empty on failure.
std::string macOSVersion();
// id:type:server:port of every channel, joined by ",".
std::string channelsBrief(const Config& cfg);

// The "сбой-*.txt" files of dir modified less than seven days before now, in name order.
std::vector<std::string> recentIncidents(const std::string& dir, SysTime now);
// Journal lines of prefix holding " name " and marker (an empty marker matches every line).
int64_t countMatching(const std::string& dir, const std::string& prefix, const std::string& name,
                      const std::string& marker);
// The day table of the journals of prefix for the given event names.
std::string countByDay(const std::string& dir, const std::string& prefix, const std::vector<std::string>& names);
// The newest keep warn and error lines of the helper journals in helperDir and
// the daemon journals in serviceDir, in time order.
std::vector<std::string> lastSerious(const std::string& helperDir, const std::string& serviceDir, size_t keep);
// The routing table, DNS configuration and interfaces as the system tools print them.
std::string fullNetworkSnapshot();

}  // namespace velor
