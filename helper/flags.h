// The command line of helper: 20 flags on one flag set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The two long-lived roles; each returns the process's exit status.
int runDaemon(const Flags& f);      // the system service (-daemon)
int runUserHelper(const Flags& f);  // the user helper (no mode flag)

}  // namespace velor
