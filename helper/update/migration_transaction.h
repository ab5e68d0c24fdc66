// The parts of the lab migration below installSystemHelper (migration.h),
// apart so that each can be driven on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace velor {

struct Config;
struct Reply;
struct State;

// The parameters of one migration.
struct migrationSpec {
    std::string Bundle;        // the new application bundle
    std::string Socket;        // the coordinator socket
    std::string Nonce;         // 64 lowercase hex digits, made for this migration
    std::string StatePath;     // the owner's state.json of the user helper
    std::string Manifest;      // JSON object: bundle-relative path -> SHA-256
    std::string OldHelperSHA;  // the installed service executable's SHA-256
    uint32_t UID = 0;          // the owner's real user id
    int Index = 0;             // the legacy lab channel's place in both lists
    std::string ID = "hy2-de1";
};

// The coordinator message, one JSON object each way.
struct migrationPhase {
    std::string Phase;
    std::string Nonce;
    uint32_t UID = 0;
    bool OK = false;
};
std::string encodeMigrationPhase(const migrationPhase& m);
// At most kMigrationMessageLimit bytes of one JSON object with exactly these
// four keys of their types.
Result<migrationPhase> decodeMigrationPhase(std::string_view text);
inline constexpr size_t kMigrationMessageLimit = 1024;
inline constexpr auto kMigrationPhaseDeadline = std::chrono::seconds(7);

// The checks of the user's side before anything is prepared; lab is the build's
// switch, consoleUID the console owner now.
Status validateMigration(const migrationSpec& spec, const Config& cfg, const Reply& old, const State& s, bool lab,
                         uint32_t consoleUID);

// Every regular file of the bundle under its bundle-relative path with its
// SHA-256, as one JSON object with sorted keys. Links and anything irregular
// are refused.
Result<std::string> migrationBundleManifest(const std::string& bundle);

// The python3 program of transaction.sh that checks the staged copy: run
// with the staged bundle and the manifest, it sets the modes and stops unless
// the copy holds exactly the manifest's files with their digests.
std::string_view manifestCheckProgram();
// The header's checks of the service's protection state (run with its path)
// and of the owner's state (run with the owner's state.json).
std::string_view protectionCheckProgram();
std::string_view ownerStateCheckProgram();

// transaction.sh for spec, every fixed path under root. Fails only when a
// template and its values are out of step (fillScript).
Result<std::string> renderSystemMigration(std::string_view root, const migrationSpec& spec);

// The command line root runs for transaction.sh at scriptPath: a copy in a
// fresh root-owned folder, checked against digest, run with /bin/sh.
std::string migrationRootCommand(std::string_view root, const std::string& scriptPath, const std::string& digest);

// The coordinator's check of one message.
bool authorizedMigrationPhase(const migrationPhase& m, const std::string& nonce, uint32_t uid, uint32_t consoleUID);

// Serves the coordinator on listener (a listening Unix socket) until accepting
// fails: one connection at a time, 7 s each; only a root peer with an
// authorised message gets its action run and the message back with ok set;
// anything else is closed without a reply.
struct migrationCoordinatorSeams {
    std::function<Result<uid_t>(int fd)> peerUID;  // the platform's by default
    std::function<uint32_t()> consoleUID;          // currentConsoleUID by default
};
void serveMigrationCoordinator(int listener, const std::string& nonce, uint32_t uid,
                               const std::function<Status(const std::string&)>& action,
                               const migrationCoordinatorSeams& seams = {});

// The root side of one phase; euid is this process's effective user id.
Status exchangeMigrationPhase(uid_t euid, const std::string& socketPath, const std::string& nonce, uint32_t uid,
                              const std::string& phase, const std::function<Result<uid_t>(int fd)>& peerUID = {});

// A listening Unix socket at path, mode 0600.
Result<Fd> listenMigrationSocket(const std::string& path);

}  // namespace velor
