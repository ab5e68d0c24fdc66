// The helper program, both roles in one executable: the flags pick the mode.
#include "common/pipes.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/proclog.h"
#include "helper/account/bootstrap.h"
#include "helper/account/preflight.h"
#include "buildinfo/settings.h"
#include "helper/channels.h"
#include "helper/flags.h"
#include "helper/owner.h"
#include "helper/service/daemon.h"
#include "helper/update/migration.h"
#include "helper/user/user_helper.h"

namespace velor {

namespace {

// A one-shot mode: success ends the process quietly with 0, an error is fatal.
int oneShot(const Status& st) {
    if (!st) fatal(st.error().message);
    return 0;
}

// The window action runs only in the console user's own session during a lab migration.
bool windowActionAllowed(const Flags& f) {
    if (!build::labEnabled()) return false;
    uid_t me = ::geteuid();
    if (me == 0 || me != f.migrationUID) return false;
    if (currentConsoleUID() != me) return false;
    return f.migrationUIAction == "quit-new" || f.migrationUIAction == "open-old";
}

// The helper program: parses the flags and runs the mode they select.
int runHelper(int argc, char** argv) {
    // Both roles talk over sockets and pipes whose far end may vanish at any
    // moment; such writes must fail with an error, not end the process.
    ignoreBrokenPipes();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    FlagParse parsed = parseFlags(args);
    if (parsed.outcome == FlagParse::help) {
        std::fputs(parsed.message.c_str(), stderr);
        return 0;
    }
    if (parsed.outcome == FlagParse::rejected) {
        std::fputs(parsed.message.c_str(), stderr);
        return 2;
    }
    const Flags& f = parsed.flags;

    // The first rule that applies decides.
    if (!f.prepareCurrentCenterRoute.empty()) {
        oneShot(runSelectedCenterPreflight(f.prepareCurrentCenterRoute, f.expectedConsoleUID, f.expectedHelperSHA256,
                                           f.migrationChannelID));
        std::fputs("preflight: текущий вход сохранён; helper не остановлен\n", stdout);
        return 0;
    }
    if (!f.migrationOwnerAction.empty()) return oneShot(migrationOwnerAction(f.migrationOwnerAction, f.migrationUID));
    if (!f.migrationServiceAction.empty()) return oneShot(migrationServiceAction(f.migrationServiceAction));
    if (!f.migrationUIAction.empty()) {
        if (!windowActionAllowed(f)) fatal("недопустимая фаза восстановления окна");
        return oneShot(migrationWindowAction(f.migrationUIAction));
    }
    if (f.installSystemHelper) return oneShot(installSystemHelper());
    if (!f.migrationPhase.empty())
        return oneShot(exchangeMigrationPhase(f.migrationSocket, f.migrationNonce, f.migrationUID, f.migrationPhase));
    if (f.daemonHealth) return runDaemonHealth(f);
    if (!f.verifyBootstrap.empty()) return oneShot(verifyBootstrapDirectory(f.verifyBootstrap));

    auto cfg = loadConfig(f.defaults);
    if (!cfg) fatal("список каналов: " + cfg.error().message);
    if (f.daemon) return runDaemon(f, std::move(*cfg));
    return runUserHelper(f);
}

}  // namespace
}  // namespace velor

int main(int argc, char** argv) { return velor::runHelper(argc, argv); }
