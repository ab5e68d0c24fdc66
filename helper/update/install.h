// The steps of installing the system service (installHelperForChannel of
// update.h), apart so that each can be driven on its own.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "helper/update/install_script.h"

namespace velor {

struct UserApp;

// What the installation reads of the system before it acts.
struct installSystem {
    std::string root = "/";  // the platform root every fixed path resolves under
    std::string exe;         // the running executable; empty when it could not be told
    std::string exeError;    // why not
    bool signedIn = false;   // the account holds a token
    uint32_t realUID = 0;    // the process's real user id
    uint32_t consoleUID = 0; // the console owner; 0 when nobody or unknown
    bool lab = false;        // a lab build (legacyLabMode "enabled") keeps a running lab channel
};

installSystem currentInstallSystem(UserApp& app);

// Every refusal before the prompt (nothing is written): the script text to run.
Result<std::string> prepareHelperInstall(UserApp& app, const installSystem& sys, const std::string& selectedID);

// Writes the script, runs it through the administrator prompt, waits for the new service.
Status runHelperInstall(UserApp& app, const installSystem& sys, const std::string& script);

// Signed in: the account exists and holds a token.
bool installSignedIn(UserApp& app);

}  // namespace velor
