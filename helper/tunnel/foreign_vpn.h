// Other VPN clients on this Mac, and the engine's rule set that keeps their own
// traffic off the tunnel: foreign-vpn.json, a process rule set listing known
// client executables by pattern and the paths actually seen owning a utun.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "helper/paths.h"
#include "platform/platform.h"

namespace velor {

// Patterns of well-known VPN client executables, matched against the executable path.
inline const std::vector<std::string> knownVPNClients = {
    "/openvpn[^/]*$", "/openconnect$", "/vpnagentd$", "/PanGPS$", "/charon$", "/wireguard-go$", "/amneziawg-go$",
};

// Executables under these folders are the system's own VPN services.
inline constexpr std::array<std::string_view, 4> systemPathPrefixes = {"/System/", "/usr/libexec/", "/usr/sbin/", "/sbin/"};

// One rule of the set; a list left empty is left out of the file.
struct processRule {
    std::vector<std::string> ProcessPath;       // "process_path"
    std::vector<std::string> ProcessPathRegex;  // "process_path_regex"
};

struct processRuleSet {
    int Version = 3;                  // "version"
    std::vector<processRule> Rules;   // "rules"
};

// The file's bytes: two-space indentation, keys in the order above.
Result<std::string> encodeProcessRuleSet(const processRuleSet& set);

// Every "process_path" entry of every rule of the role's file, in file order.
// A missing, unreadable or malformed file gives none; entries that are not
// texts are passed over.
std::vector<std::string> learnedVPNClients(const std::string& stateDir);

// Writes the role's file from the known-client patterns and the paths (a second
// rule only when there are paths), unless the file already holds exactly these
// bytes. Mode 0644.
Status saveVPNClients(const std::string& stateDir, const std::vector<std::string>& paths);

// How a reader runs a tool; the real one is platform::runTool.
using toolRunner = std::function<Result<platform::ToolOutput>(const platform::ToolRun&)>;

// The executable path of a process (ps -o comm= -p), trimmed; empty on failure.
std::string processPath(int pid, const toolRunner& run);

// True for executables of the system's own folders.
bool systemPath(std::string_view path);

// True for the engine this role was given (its folder, from -engine) and for
// anything in the installed helper's folder.
bool ownPath(std::string_view path, const std::string& enginePath);

// The paths of the given utun owners that are neither ours nor the system's, in id order.
std::vector<std::string> foreignOwnerPaths(const std::vector<int>& pids, const std::string& enginePath,
                                           const toolRunner& run);

// The executables, other than ours and the system's, that own a utun interface now.
std::vector<std::string> foreignTunnelOwners(const std::string& enginePath, const toolRunner& run);
inline std::vector<std::string> foreignTunnelOwners(const std::string& enginePath) {
    return foreignTunnelOwners(enginePath, platform::runTool);
}

}  // namespace velor
