// The user helper's scan for other VPN clients: every 2 seconds it looks for
// processes owning a utun interface, journals the new ones and keeps them in its
// own foreign-vpn.json. Learned paths are never removed.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "helper/tunnel/foreign_vpn.h"

namespace velor {

struct App;
class Journal;

inline constexpr std::chrono::seconds kForeignScanPace{2};

// Every non-empty path of the lists once, sorted.
std::vector<std::string> mergePaths(const std::vector<std::vector<std::string>>& lists);
// The paths of merged that known lacks, in merged order.
std::vector<std::string> newPaths(const std::vector<std::string>& merged, const std::vector<std::string>& known);

// One pass over the role's state folder; the paths it found new.
std::vector<std::string> foreignScanPass(const std::string& stateDir, const std::string& enginePath,
                                         const toolRunner& run, Journal* log);

// Passes every 2 s until stop is requested.
void foreignVPNLoop(App& app, std::stop_token stop);
void foreignVPNLoop(App& app, std::stop_token stop, const toolRunner& run);

}  // namespace velor
