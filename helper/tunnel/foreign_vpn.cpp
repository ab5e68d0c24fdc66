#include "helper/tunnel/foreign_vpn.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "common/text.h"
#include "helper/tunnel/netenv.h"

namespace velor {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace

Result<std::string> encodeProcessRuleSet(const processRuleSet& set) {
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
    for (const auto& r : set.Rules) {
        nlohmann::ordered_json rule = nlohmann::ordered_json::object();
        if (!r.ProcessPath.empty()) rule["process_path"] = r.ProcessPath;
        if (!r.ProcessPathRegex.empty()) rule["process_path_regex"] = r.ProcessPathRegex;
        rules.push_back(std::move(rule));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["version"] = set.Version;
    doc["rules"] = std::move(rules);
    try {
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        // Only text that is not UTF-8 gets here (a path the system reported as raw bytes).
        return fail(std::string("foreign-vpn.json: ") + e.what());
    }
}

std::vector<std::string> learnedVPNClients(const std::string& stateDir) {
    std::vector<std::string> paths;
    auto text = readWhole(foreignVPNFile(stateDir));
    if (!text) return paths;
    auto parsed = readJSON(*text);
    if (!parsed || !parsed->is_object()) return paths;
    const nlohmann::json& doc = *parsed;
    auto rules = doc.find("rules");
    if (rules == doc.end() || !rules->is_array()) return paths;
    for (const auto& rule : *rules) {
        if (!rule.is_object()) continue;
        auto list = rule.find("process_path");
        if (list == rule.end() || !list->is_array()) continue;
        for (const auto& p : *list) {
            if (p.is_string()) paths.push_back(p.get<std::string>());
        }
    }
    return paths;
}

Status saveVPNClients(const std::string& stateDir, const std::vector<std::string>& paths) {
    processRuleSet set;
    set.Rules.push_back(processRule{{}, knownVPNClients});
    if (!paths.empty()) set.Rules.push_back(processRule{paths, {}});
    auto bytes = encodeProcessRuleSet(set);
    if (!bytes) return fail(bytes.error());
    std::string path = foreignVPNFile(stateDir);
    if (auto current = readWhole(path); current && *current == *bytes) return {};
    // Through a temporary sibling and a rename, so that a reader (the engine, the
    // next scan) never sees half a file and an interrupted write cannot drop the
    // learned paths.
    return writePrivateAtomic(path, *bytes, {.mode = 0644});
}

std::string processPath(int pid, const toolRunner& run) {
    auto out = run(platform::ToolRun{"/bin/ps", {"-o", "comm=", "-p", std::to_string(pid)}, std::nullopt});
    if (!out || out->status != 0) return {};
    return trimSpace(out->out);
}

bool systemPath(std::string_view path) {
    for (auto prefix : systemPathPrefixes) {
        if (startsWith(path, prefix)) return true;
    }
    return false;
}

bool ownPath(std::string_view path, const std::string& enginePath) {
    // ps shows the system's form of a path; -engine is a path of this machine.
    // The folder is the path's directory part: "." for a bare name (or none), so
    // that a missing -engine never makes every absolute path look like ours.
    std::string folder = std::filesystem::path(platform::fixedPathOf(enginePath)).parent_path().string();
    if (folder.empty()) folder = ".";
    // The installed helper's folder, where the service's engine runs, is ours too.
    return startsWith(path, folder + "/") || startsWith(path, std::string(kInstalledServiceDir) + "/");
}

std::vector<std::string> foreignOwnerPaths(const std::vector<int>& pids, const std::string& enginePath,
                                           const toolRunner& run) {
    std::vector<std::string> paths;
    for (int pid : pids) {
        std::string path = processPath(pid, run);
        if (path.empty() || ownPath(path, enginePath) || systemPath(path)) continue;
        paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> foreignTunnelOwners(const std::string& enginePath, const toolRunner& run) {
    auto out = run(platform::ToolRun{"/usr/sbin/netstat", {"-anv"}, std::nullopt});
    if (!out || out->status != 0) return {};
    return foreignOwnerPaths(tunnelOwnerPIDs(out->out), enginePath, run);
}

}  // namespace velor
