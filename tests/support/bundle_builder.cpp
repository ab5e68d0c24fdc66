/*
 * Lays out a temporary bundle and exchanges files with the fake helper through its Resources
 * folder. serve leaves a script there, and records reads back the log found there. starts and
 * receivedSignals filter a fresh read at each call, so later calls see lines added since.
 */
#include "tests/support/bundle_builder.h"

#include <filesystem>

namespace velor::test {

namespace fs = std::filesystem;

TestBundle::TestBundle(TestBundleOptions o) : folder_(dir_ / "Velor.bundle") {
    fs::create_directories(folder_ + "/Resources");
    // Lets other users enter and read the folder, but not write to it.
    fs::permissions(dir_.path(), fs::perms(0755));
    nlohmann::json info = nlohmann::json::object();
    // An absent option leaves its key out instead of writing null.
    if (o.identifier) info["CFBundleIdentifier"] = *o.identifier;
    if (o.version) info["CFBundleVersion"] = *o.version;
    writeFile(folder_ + "/Info.json", info.dump(2) + "\n");
    writeFile(resource("channels.json"), o.channelsJSON);
    if (!o.helper.empty()) fs::create_symlink(o.helper, resource("helper"));
    if (!o.netcore.empty()) fs::create_symlink(o.netcore, resource("netcore"));
}

std::vector<nlohmann::json> TestBundle::records() const {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    // Before the first record there is no file, which counts as an empty list.
    if (!fs::exists(resource("fake-helper.jsonl"), ec)) return out;
    std::string text = readFile(resource("fake-helper.jsonl"));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Only lines ended by a newline count: a finished line followed by half of another yields
        // one record, and a later call picks up the rest.
        if (nl == std::string::npos) break;  // a line still being written
        // With exceptions off, a malformed line comes back discarded and is skipped.
        auto j = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
        pos = nl + 1;
    }
    return out;
}

std::vector<std::vector<std::string>> TestBundle::starts() const {
    std::vector<std::vector<std::string>> out;
    // A record without an event is passed over, but a start must hold args as an array of strings,
    // or the conversion throws.
    for (const auto& r : records())
        if (r.value("event", "") == "start") out.push_back(r["args"].get<std::vector<std::string>>());
    return out;
}

std::vector<std::string> TestBundle::receivedSignals() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.value("event", "") == "signal") out.push_back(r.value("signal", ""));
    return out;
}

void TestBundle::serve(const nlohmann::json& steps) const {
    writeFile(resource("fake-helper-script.json"), steps.dump());
}

}  // namespace velor::test
