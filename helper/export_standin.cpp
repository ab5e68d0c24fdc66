// The version facts of the start-up event, and stand-ins for the log export and
// clearing routes until they are built (both answer 500 and change nothing).
#include <chrono>

#include "common/text.h"
#include "helper/export.h"
#include "helper/platform/platform.h"

namespace velor {

namespace {
// A hanging tool must not hold up start-up.
constexpr std::chrono::seconds kToolLimit{3};
}  // namespace

std::string engineVersion(const std::string& path) {
    platform::ToolRun run;
    run.path = path;
    run.args = {"version"};
    run.limit = kToolLimit;
    auto out = platform::runTool(run);
    if (!out || out->status != 0) return "неизвестна";
    std::string first = out->out.substr(0, out->out.find('\n'));
    return trimSpace(first);
}

std::string macOSVersion() {
    platform::ToolRun run;
    run.path = "/usr/bin/sw_vers";
    run.args = {"-productVersion"};
    run.limit = kToolLimit;
    auto out = platform::runTool(run);
    if (!out || out->status != 0) return "";
    return trimSpace(out->out);
}

std::string channelsBrief(const Config& cfg) {
    std::string out;
    for (const auto& c : cfg.Channels) {
        if (!out.empty()) out += ",";
        out += c.ID + ":" + c.Type + ":" + c.Server + ":" + std::to_string(c.Port);
    }
    return out;
}

http::Response handleExport(App&, const http::Request&) {
    return http::Response::text(500, "выгрузка журналов пока недоступна");
}

http::Response handleClearLogs(App&, const http::Request&) {
    return http::Response::text(500, "очистка журналов пока недоступна");
}

}  // namespace velor
