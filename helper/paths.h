// Where the two roles keep their files: the system service's fixed paths
// (resolved through platform::hostPath) and the names of files either role
// keeps in its own state folder.
#pragma once

#include <string>

namespace velor {

inline constexpr const char* kDaemonStateDir = "/Library/Application Support/Velor";
inline constexpr const char* kDaemonLogDir = "/Library/Application Support/Velor/logs";
inline constexpr const char* kCommandSocket = "/var/run/velor.sock";
// The installed helper's folder, where the system service and its engine run.
inline constexpr const char* kInstalledServiceDir = "/Library/PrivilegedHelperTools/Velor";
// The service's single-instance lock, in its state directory.
inline constexpr const char* kDaemonLockName = "daemon.lock";

// "foreign-vpn.json" in a role's state folder: the engine reads it, and the
// log export carries it.
inline std::string foreignVPNFile(const std::string& stateDir) { return stateDir + "/foreign-vpn.json"; }

}  // namespace velor
