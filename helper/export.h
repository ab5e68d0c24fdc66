// Log export and clearing, and the version facts the start-up journals.
#pragma once

#include <string>

#include "helper/channels.h"
#include "helper/http_server.h"

namespace velor {

struct App;

// The installed engine's version ("неизвестна" when it cannot be read).
std::string engineVersion(const std::string& path);
// The macOS product version; empty on failure.
std::string macOSVersion();
// id:type:server:port of every channel, joined by ",".
std::string channelsBrief(const Config& cfg);

http::Response handleExport(App& app, const http::Request& r);
http::Response handleClearLogs(App& app, const http::Request& r);

}  // namespace velor
