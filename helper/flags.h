// The command line of helper: 20 flags on one flag set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helper/channels.h"

namespace velor {

struct Flags {
    std::string prepareCurrentCenterRoute;  // -prepare-current-center-route
    std::string migrationChannelID;         // -migration-channel-id
    std::string migrationOwnerAction;       // -migration-owner-action
    std::string migrationServiceAction;     // -migration-service-action
    bool installSystemHelper = false;       // -install-system-helper
    std::string migrationUIAction;          // -migration-ui-action
    std::string migrationPhase;             // -migration-phase
    std::string migrationSocket;            // -migration-socket
    std::string migrationNonce;             // -migration-nonce
    uint32_t migrationUID = 0;              // -migration-uid
    std::string restoreChannel;             // -restore-channel
    std::string expectedHelperVersion = "10";  // -expected-helper-version
    std::string expectedHelperSHA256;       // -expected-helper-sha256
    uint32_t expectedConsoleUID = 0;        // -expected-console-uid
    std::string expectedRunningChannel;     // -expected-running-channel
    bool daemon = false;                    // -daemon
    bool daemonHealth = false;              // -daemon-health
    std::string verifyBootstrap;            // -verify-bootstrap
    std::string defaults;                   // -defaults
    std::string engine;                     // -engine

    std::vector<std::string> rest;          // arguments after the flags
};

// What parsing the command line came to.
struct FlagParse {
    enum Outcome { run, help, rejected };
    Outcome outcome = run;
    Flags flags;
    std::string message;  // for help: the flag list; for rejected: the error, then the list
};

// Parses the arguments after the program name. Flags are written -name or
// --name; non-boolean flags take their value as -name=value or as the next
// argument; booleans are -name or -name=true|false. Parsing stops at the first
// argument that is not a flag, or after "--"; what follows lands in rest.
FlagParse parseFlags(const std::vector<std::string>& args);

// The flag list with types, defaults and help texts, as -h prints it.
std::string flagUsage();

}  // namespace velor
