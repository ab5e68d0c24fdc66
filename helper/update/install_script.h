// What installing the system service hands to root: the launchd property list,
// the root install script and the command line the administrator prompt runs.
//
// Every fixed path of the Mac in these texts is resolved through the platform
// root (on a Mac "/", so nothing changes there); every path, id and digest is
// embedded as one shellQuote word. The install folder is kInstalledServiceDir
// (helper/paths.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velor {

inline constexpr const char* kHelperLabel = "com.mossbanker.velor";
// The user answers the administrator prompt in their own time; the limit only
// ends a prompt nobody will ever answer.
inline constexpr auto kPromptLimit = std::chrono::minutes(30);
// The installed executable a preflight is bound to; no helper is larger.
inline constexpr uint64_t kMaxHelperBytes = 128ull << 20;
inline constexpr const char* kPrivilegedToolsDir = "/Library/PrivilegedHelperTools";
inline constexpr const char* kLaunchDaemonsDir = "/Library/LaunchDaemons";
inline constexpr const char* kHelperLogDir = "/Library/Logs/Velor";
inline constexpr const char* kHelperLogFile = "/Library/Logs/Velor/helper.log";
inline constexpr const char* kStageTemplate = "/Library/PrivilegedHelperTools/.Velor-stage.XXXXXX";
inline constexpr const char* kBackupTemplate = "/Library/PrivilegedHelperTools/.Velor-backup.XXXXXX";
// Where root keeps its own copy of the install script while it runs it.
inline constexpr const char* kScriptRunTemplate = "/Library/PrivilegedHelperTools/.Velor-install-script.XXXXXX";
inline constexpr const char* kInstallScriptName = "install-helper.sh";
// Its existence keeps two upgrades that keep the login route from running at once.
inline constexpr const char* kAccountUpgradeLock = "/Library/PrivilegedHelperTools/.Velor-account-upgrade.lock";

// One shell word: the value in single quotes, each single quote inside written
// as '"'"'.
std::string shellQuote(std::string_view value);

// Names the script text uses for the fixed paths and tools of the Mac, each
// resolved through root and quoted as one shellQuote word.
struct scriptPaths {
    explicit scriptPaths(std::string_view root) : root(root) {}
    std::string at(std::string_view fixedPath) const;
    std::string_view root;
};

// The scripts root runs are templates: the script's text with named slots,
// @name@, each filled with a value that is already what the script holds
// there (a shellQuote word, a double-quoted expansion of a variable the script
// sets, a number, or whole lines).
struct scriptSlot {
    std::string_view name;
    std::string value;
};
// One template of a script and the text it is filled into.
struct scriptPiece {
    std::string* text;
    std::string_view source;
};

// Fills the templates of one script from one set of values, in one pass each:
// @name@ becomes the value of that name, and a slot named by a fixed path of
// the Mac (@/bin/mv@) becomes that path under root as one shellQuote word. The
// text of a value is never read for slots. A slot without a value, a value no
// template takes, a name given twice and an @ that opens no slot are refused:
// the templates and their values are out of step.
Status fillScript(std::string_view root, const std::vector<scriptSlot>& values, const std::vector<scriptPiece>& pieces);
Result<std::string> fillScript(std::string_view root, const std::vector<scriptSlot>& values, std::string_view source);

// The property list file of the service: the launchd folder, the label, ".plist".
std::string helperPlistPath(std::string_view root);

// The launchd property list of the system service, paths under root.
std::string helperLaunchPlist(std::string_view root);
std::string helperLaunchPlist();  // under the process's platform root

// The root install script in its pieces, joined in member order by text().
// The four places are empty in the plain script; the login-route preflight
// fills them, each with whole lines:
//   afterFlags         - after the flags are set to 0 (the velor_success=0 line)
//   rollbackOnFailure  - first in the rollback's failure branch, before the
//                        installation is undone
//   rollbackAtEnd      - in the rollback, on every way out, just before the
//                        stage folder is removed
//   afterSelfTest      - right after the staged executable's self-test, so
//                        before the legacy channel check and before the old
//                        service is stopped
//
// The lab migration builds its transaction from the same pieces: it puts its
// checks between shebang and prologue, replaces the rollback (rollbackHead to
// rollbackTail), the legacy channel check, the stop of the old service and
// finish, and renders the rest with its own sources and service commands
// (installScriptSources).
struct helperInstallScript {
    std::string shebang;           // "#!/bin/sh" and "set -e"
    std::string prologue;          // the variables and flags
    std::string afterFlags;
    std::string rollbackHead;
    std::string rollbackOnFailure;
    std::string rollbackUndo;
    std::string rollbackAtEnd;
    std::string rollbackTail;
    std::string installHead;       // trap, stage, copies, codesign, self-test
    std::string afterSelfTest;
    std::string legacyCheck;       // the python channel check
    std::string writePlist;        // the staged property list, the saved old one
    std::string stopOld;           // the old service stopped when loaded
    std::string replaceService;    // the folders swapped, the new job started
    std::string health;            // the new service's health loop
    std::string finish;            // velor_success=1

    std::string text() const;
};

// Where the installation takes what it installs, each already one shell word
// (a quoted path, or a double-quoted expansion of a variable the script sets),
// and how it runs launchctl on the job: service("print") and so on give the
// command without redirections.
struct installScriptSources {
    std::string exe, netcore, channels;
    std::string healthExe = "\"$velor_helper_dir/helper\"";
    std::function<std::string(const std::string& action)> service;
};
// The renderers fail only when a template and its values are out of step
// (fillScript).
Result<helperInstallScript> renderHelperInstallScript(std::string_view root, const installScriptSources& sources,
                                                      const std::string& plist, int legacyIndex,
                                                      const std::string& legacyID);

// The stop of the old service in stopOld (velor_old_stopped=1, bootout, then
// up to 20 × 0.5 s until print fails), each line after indent.
Result<std::string> oldServiceStop(std::string_view root, const std::function<std::string(const std::string&)>& service,
                                   const std::string& indent);

// exe: the executable to install; res: its folder, which also holds netcore and
// channels.json; plist: the property list text; legacyIndex -1 skips the
// legacy channel check.
Result<helperInstallScript> renderHelperInstallScript(std::string_view root, const std::string& exe,
                                                      const std::string& res, const std::string& plist, int legacyIndex,
                                                      const std::string& legacyID);
Result<helperInstallScript> renderHelperInstallScript(const std::string& exe, const std::string& res,
                                                      const std::string& plist, int legacyIndex,
                                                      const std::string& legacyID);

// The system service's route cache of the user uid, under root.
std::string centerRouteFile(std::string_view root, uint32_t uid);

// The install script with the login-route preflight of the staged executable,
// for a signed-in user replacing a service that does not route provider calls:
// under the lock, with the signed list of resources staged and the user's route
// cache saved, the new executable writes and checks that cache (for
// selectedID, or the old service's active channel when it is empty) before the
// old service is touched; a later failure puts the saved cache back, or removes
// the written one when there was none. Resources or an id holding a control
// character are refused ("недопустимый символ в команде установки").
Result<helperInstallScript> withSelectedCenterPreflight(std::string_view root, helperInstallScript script,
                                                        const std::string& resources, uint32_t uid,
                                                        const std::string& oldHelperSHA, const std::string& selectedID);
Result<helperInstallScript> withSelectedCenterPreflight(helperInstallScript script, const std::string& resources,
                                                        uint32_t uid, const std::string& oldHelperSHA,
                                                        const std::string& selectedID);

// The python3 program of the script's legacy channel check, run with the
// installed list, the index, the expected id and the staged list: it stops
// with "Активный канал не совпадает со списком; установка остановлена" unless
// each list names that id at that index.
std::string_view legacyChannelCheckProgram();

// The requirement every codesign check of a file that becomes the root service
// names: signed by the signing team of this build.
std::string signingRequirement();

// The command line root runs for the script the user helper wrote at
// scriptPath: it copies the script into a fresh root-owned folder (0700) that
// it removes on the way out, checks the copy's SHA-256 against digest and runs
// the copy, so that no later change to the user's file reaches root.
std::string installRootCommand(std::string_view root, const std::string& scriptPath, const std::string& digest);
// The same for another script: root's folder from runTemplate, the copy named name.
std::string rootScriptCommand(std::string_view root, const std::string& scriptPath, const std::string& digest,
                              const char* runTemplate, const char* name, const char* copyFailed, const char* changed);

// An AppleScript string literal: the text in double quotes, backslash and
// double quote preceded by a backslash, line feed and carriage return as \n
// and \r. Any other control character is refused ("недопустимый символ в
// команде установки"): AppleScript has no faithful escape for it.
Result<std::string> appleScriptString(std::string_view text);

// The arguments of /usr/bin/osascript that run command as root through the
// administrator prompt.
Result<std::vector<std::string>> administratorPromptArgs(std::string_view command);

}  // namespace velor
