// The one-shot steps of the lab migration and the restore of the legacy lab
// channel in the new application's user helper.
#include <unistd.h>

#include <array>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/channels.h"
#include "helper/owner.h"
#include "helper/update/migration.h"
#include "helper/update/update.h"
#include "platform/platform.h"

namespace velor {

namespace {

// Runs the migration's outside programs and turns each outcome into a Status. The service and
// owner actions first test the caller against a migrationSystem snapshot, then start launchctl;
// the owner action uses it to run this executable again as the console owner. The window action
// drives the application with osascript, pgrep and open. These runs go through platform::runTool
// with a time limit, while the restore functions start nothing and only pick a channel's index.
constexpr auto kCommandLimit = std::chrono::seconds(4);
constexpr auto kServiceLimit = std::chrono::seconds(5);
// Covers a whole quit in the owner's session: up to 4 s for osascript plus nine pauses of 200 ms
// is 5.8 s, which leaves 1.2 s for the pgrep calls.
constexpr auto kOwnerLimit = std::chrono::seconds(7);
constexpr int kQuitTries = 10;
constexpr auto kQuitPause = std::chrono::milliseconds(200);
// No tool of the migration says more; the rest is dropped.
constexpr size_t kMaxOutput = 64 * 1024;

// With or without arguments: the new application is opened with the channel
// to restore, and its quit is waited for like the old one's.
const char* const kAppPattern = "^/Applications/Велор\\.app/Contents/MacOS/Velor( |$)";
// The leading ^ skips commands that merely mention the path as an argument, and the ending keeps a
// longer file name such as helper2 from matching.
const char* const kHelperPattern = "^/Applications/Велор\\.app/Contents/Resources/helper( |$)";

// Whether pgrep -f found a process for pattern; a failure to ask counts as found.
bool anyProcess(const char* pattern) {
    platform::ToolRun run{"/usr/bin/pgrep", {"-f", pattern}};
    run.limit = kCommandLimit;
    auto ran = platform::runTool(run);
    // pgrep ends with 1 when nothing matched, with more when it could not look.
    return !ran || ran->status != 1;
}

}  // namespace

// The id alone does not decide: an entry with the same id but another server or port is refused,
// and legacyRestoreIndex reports that as a mismatch, not as an absent channel.
bool isLegacyLabChannel(const Channel& c) {
    return c.ID == kLegacyLabChannelID && c.Server == build::legacyLabServer && c.Port == kLegacyLabPort &&
           c.Type == "quic";
}

// Both ends of the coordinator test against this list. A phase added here also needs a branch in
// migrationWindowAction, or it is authorised and then fails there as unknown.
bool validMigrationPhase(const std::string& phase) {
    return phase == "quit-old" || phase == "quit-new" || phase == "open-new" || phase == "open-old";
}

// r.error starts as success and is replaced only on failure. A program that could not be run
// leaves the output empty; the other failures keep what was printed.
migrationRun runMigrationProcess(std::chrono::milliseconds limit, const std::string& name,
                                 const std::vector<std::string>& args) {
    platform::ToolRun run{name, args};
    run.limit = limit;
    run.mergeErr = true;
    run.keepOutputPastLimit = true;
    migrationRun r;
    auto ran = platform::runTool(run);
    if (!ran) {
        r.error = ran.error();
        return r;
    }
    r.output = std::move(ran->out);
    if (r.output.size() > kMaxOutput) r.output.resize(kMaxOutput);
    // Tested before the signal and the status, so a run stopped at its limit is reported as a
    // timeout and not as the kill that ended it.
    if (ran->timedOut)
        r.error = Error(name + ": " + kIOTimeout, ETIMEDOUT);
    else if (ran->signal != 0)
        r.error = fail("signal " + std::to_string(ran->signal));
    else if (ran->status != 0)
        r.error = fail("exit status " + std::to_string(ran->status));
    return r;
}

Status migrationCommand(const std::string& name, const std::vector<std::string>& args) {
    migrationRun r = runMigrationProcess(kCommandLimit, name, args);
    // error is a Status, so true means the program succeeded; its output is then dropped.
    if (r.error) return {};
    return fail("миграция: " + trimSpace(r.output) + ": " + r.error.error().message);
}

migrationSystem currentMigrationSystem() {
    migrationSystem sys;
    sys.lab = build::labEnabled();
    sys.euid = ::geteuid();
    sys.consoleUID = currentConsoleUID();
    // An unknown path stays empty, which migrationOwnerAction refuses before it starts anything.
    if (auto exe = platform::executablePath()) sys.exe = *exe;
    return sys;
}

Status migrationServiceAction(const migrationSystem& sys, const std::string& action) {
    if (!sys.lab || sys.euid != 0) return fail("команда службы доступна только root-транзакции миграции");
    std::vector<std::string> args;
    // launchctl names a loaded job by domain and label together, but bootstrap takes the domain
    // and the plist's path as two arguments.
    if (action == "print" || action == "bootout")
        args = {action, kHelperJob};
    else if (action == "bootstrap")
        args = {"bootstrap", "system", platform::hostPath(std::string("/Library/LaunchDaemons/") + kMigrationBundleID + ".plist")};
    else
        return fail("неизвестная команда службы миграции");
    // Only the status goes back, without launchctl's output: a job that print cannot find shows up
    // as a nonzero exit status.
    return runMigrationProcess(kServiceLimit, "/bin/launchctl", args).error;
}

Status migrationServiceAction(const std::string& action) { return migrationServiceAction(currentMigrationSystem(), action); }

Status migrationOwnerAction(const migrationSystem& sys, const std::string& action, uint32_t uid) {
    // consoleUID is 0 when nobody is at the console, so uid 0 is refused on its own; otherwise 0
    // would equal 0 and pass.
    if (!sys.lab || sys.euid != 0 || uid == 0 || uid != sys.consoleUID || (action != "quit-new" && action != "open-old"))
        return fail("недопустимая фаза восстановления владельца");
    // The running executable from the system's record: a start path could name another file.
    if (sys.exe.empty()) return fail("не удалось определить путь помощника");
    const std::string id = std::to_string(uid);
    // asuser enters the owner's session but keeps root's user id, so sudo then switches to the
    // owner. "#501" names a user by number, and -n makes sudo fail instead of waiting for a
    // password.
    return runMigrationProcess(kOwnerLimit, "/bin/launchctl",
                               {"asuser", id, "/usr/bin/sudo", "-n", "-H", "-u", "#" + id, sys.exe,
                                "-migration-ui-action", action, "-migration-uid", id})
        .error;
}

Status migrationOwnerAction(const std::string& action, uint32_t uid) {
    return migrationOwnerAction(currentMigrationSystem(), action, uid);
}

Status migrationWindowAction(const std::string& phase) {
    const std::string app = platform::hostPath(kMigrationApplication);
    if (phase == "quit-old" || phase == "quit-new") {
        if (Status st = migrationCommand("/usr/bin/osascript",
                                         {"-e", std::string("tell application id \"") + kMigrationBundleID + "\" to quit"});
            !st)
            return st;
        // The quit request can return before the processes are gone, so both the window and its
        // helper are polled until neither is found in the same try.
        for (int i = 0; i < kQuitTries; ++i) {
            if (!anyProcess(kAppPattern) && !anyProcess(kHelperPattern)) return {};
            if (i + 1 < kQuitTries) sleepFor(kQuitPause);
        }
        return fail("прежнее окно или его ядро не завершилось");
    }
    // open does not wait for the application to exit, so success here means it was launched, not
    // that its channel is up.
    if (phase == "open-new")
        return migrationCommand("/usr/bin/open", {"-n", app, "--args", "--restore-channel", kLegacyLabChannelID});
    if (phase == "open-old") return migrationCommand("/usr/bin/open", {"-n", app});
    return fail("неизвестная фаза миграции");
}

// The first entry with the id decides: if it differs in server, port or type the search ends in an
// error, even if a later duplicate would match.
Result<int> legacyRestoreIndex(bool lab, const std::vector<Channel>& channels, const std::string& id) {
    if (!lab || id != kLegacyLabChannelID)
        return fail("восстановление прежнего канала допускается только в лабораторной миграции владельца");
    for (size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].ID != id) continue;
        if (!isLegacyLabChannel(channels[i])) return fail("прежний канал не совпадает с проверенным входом");
        return static_cast<int>(i);
    }
    return fail("прежний канал отсутствует");
}

Result<int> migrationRestoreIndex(App& app, const std::string& id) {
    ChannelList list = app.channels();
    static const std::vector<Channel> none;
    // A null list counts as an empty one and ends in the absent-channel error.
    return legacyRestoreIndex(build::labEnabled(), list ? *list : none, id);
}

}  // namespace velor
