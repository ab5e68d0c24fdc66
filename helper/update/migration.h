// The lab migration: the root transaction that moves an owner's Mac from the
// previous generation of the service (protocol "8" on the legacy lab channel)
// to a new application bundle, the coordinator between that transaction and
// the owner's process, and the one-shot steps each run as a helper process.
// Outside a lab build (legacyLabMode "enabled") every step refuses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace velor {

struct Channel;

// The legacy lab channel both generations agree on.
inline constexpr const char* kLegacyLabChannelID = "hy2-de1";
inline constexpr int64_t kLegacyLabPort = 51822;
// Its id, server (legacyLabServer), port and type "quic" all match.
bool isLegacyLabChannel(const Channel& c);

inline constexpr const char* kMigrationApplication = "/Applications/Велор.app";
inline constexpr const char* kMigrationBundleName = "Велор.app";
inline constexpr const char* kMigrationBundleID = "com.mossbanker.velor";
inline constexpr const char* kHelperJob = "system/com.mossbanker.velor";

// The four coordinator phases.
bool validMigrationPhase(const std::string& phase);

// One run of a program of the migration: its own process group, standard
// output and error together; past limit the whole group is killed and its
// output read for at most 1 s more. error is set when it could not start, ran
// past the limit or did not exit with status 0.
struct migrationRun {
    std::string output;
    Status error;
};
migrationRun runMigrationProcess(std::chrono::milliseconds limit, const std::string& name,
                                 const std::vector<std::string>& args);

// runMigrationProcess with 4 s; an error reads "миграция: <output>: <error>".
Status migrationCommand(const std::string& name, const std::vector<std::string>& args);

// What the one-shot actions read of the system.
struct migrationSystem {
    bool lab = false;         // legacyLabMode is "enabled"
    uid_t euid = 0;           // this process's effective user id
    uint32_t consoleUID = 0;  // the console owner; 0 when nobody or unknown
    std::string exe;          // the running executable from the system's record; empty when unknown
};
migrationSystem currentMigrationSystem();

// -migration-service-action: print, bootout or bootstrap of the system job,
// for the root transaction of a lab build only.
Status migrationServiceAction(const migrationSystem& sys, const std::string& action);
Status migrationServiceAction(const std::string& action);

// -migration-owner-action: as root, the window action quit-new or open-old in
// the console owner's session (this executable through sudo as that user).
Status migrationOwnerAction(const migrationSystem& sys, const std::string& action, uint32_t uid);
Status migrationOwnerAction(const std::string& action, uint32_t uid);

// Quits or opens the installed application in the caller's session. The gate
// of -migration-ui-action lies with the caller.
Status migrationWindowAction(const std::string& phase);

// The index of the legacy lab channel with id in channels, for the restore
// after the migration opened the new application.
Result<int> legacyRestoreIndex(bool lab, const std::vector<Channel>& channels, const std::string& id);

Status installSystemHelper();
Status exchangeMigrationPhase(const std::string& socketPath, const std::string& nonce, uint32_t uid,
                              const std::string& phase);

}  // namespace velor
