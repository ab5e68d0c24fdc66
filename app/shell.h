// What runs in the copy that holds the lock: the owner of everything on
// screen. Start-up makes one after taking the lock and passes it the links of
// its own command line and every hand-over from later copies, on the main
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/bundle.h"

namespace velor::app {

class Shell {
public:
    virtual ~Shell() = default;
    // Once, before the event loop runs.
    virtual void launched() = 0;
    // Another copy was started: come forward.
    virtual void activate() = 0;
    // Links opened with the application, in order; nothing is filtered here.
    virtual void openURLs(const std::vector<std::string>& urls) = 0;
};

// What the executable's own build settings give the shell.
struct ShellBuild {
    // The update signing key, standard Base64 of its 32 bytes; a key that
    // does not decode leaves the application without its update framework.
    std::string updateKey;
    // The test build of the application only: with VELOR_TEST_UPDATE_ANSWER=install
    // in the environment the user check's offer is answered "Установить" at
    // once, and SIGUSR1 asks for a check as the menu's "Проверить обновления" does;
    // with VELOR_TEST_SCREEN=FILE what the windows show is kept in FILE.
    bool testHooks = false;
};

// The shell of this build (app/delegate.h): the bundle, when it could be
// read, the whole command line, program name first, and the build's settings.
std::unique_ptr<Shell> makeShell(std::optional<Bundle> bundle, const std::vector<std::string>& arguments,
                                 const ShellBuild& build = {});

// A link as it may be written to a log: scheme, host and path, with every
// query value left out (a sign-in link carries a secret), quoted.
std::string linkForLog(const std::string& url);

}  // namespace velor::app
