/*
 * Compares the programs that own tunnels now with the paths already stored, journals the
 * difference and writes the union back. The stored file is the only memory between passes, since
 * the loop itself keeps nothing.
 */
#include "helper/tunnel/foreign_scan.h"

#include <algorithm>
#include <set>

#include "common/clock.h"
#include "helper/app.h"
#include "helper/journal.h"

namespace velor {

std::vector<std::string> mergePaths(const std::vector<std::vector<std::string>>& lists) {
    std::set<std::string> all;
    for (const auto& l : lists)
        for (const auto& p : l)
            if (!p.empty()) all.insert(p);
    return {all.begin(), all.end()};
}

std::vector<std::string> newPaths(const std::vector<std::string>& merged, const std::vector<std::string>& known) {
    std::set<std::string> have(known.begin(), known.end());
    std::vector<std::string> out;
    for (const auto& p : merged)
        if (!have.count(p)) out.push_back(p);
    return out;
}

std::vector<std::string> foreignScanPass(const std::string& stateDir, const std::string& enginePath,
                                         const toolRunner& run, Journal* log) {
    std::vector<std::string> known = learnedVPNClients(stateDir);
    std::vector<std::string> owners = foreignTunnelOwners(enginePath, run);
    std::vector<std::string> merged = mergePaths({known, owners});
    // With b known and owners a, b, a, merged is a, b and added is just a. This needs known as
    // read before the save below.
    std::vector<std::string> added = newPaths(merged, known);
    if (!added.empty()) {
        std::string joined;
        for (const auto& p : added) joined += (joined.empty() ? "" : ",") + p;
        event(log, "info", "найден_чужой_vpn", {{"пути", joined}});
    }
    // A failed write is tried again on the next pass.
    (void)saveVPNClients(stateDir, merged);
    // After a failed write these paths are still unknown to the next pass, which journals them
    // again if their owners still run.
    return added;
}

void foreignVPNLoop(App& app, std::stop_token stop) { foreignVPNLoop(app, std::move(stop), platform::runTool); }

void foreignVPNLoop(App& app, std::stop_token stop, const toolRunner& run) {
    while (!stop.stop_requested()) {
        foreignScanPass(app.stateDir, app.enginePath, run, app.log.get());
        // The pause starts when a pass ends, so passes never overlap and their starts lie further
        // apart than the pace.
        if (!sleepFor(kForeignScanPace, stop)) return;
    }
}

}  // namespace velor
