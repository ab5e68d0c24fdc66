// The engine's configuration document, session.json, and the outbound object of
// one channel that every engine document carries.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "helper/channels.h"
#include "helper/tunnel/guard.h"
#include "helper/tunnel/netenv.h"

namespace velor {

struct App;
struct ServiceApp;

// The service's state folder, as the engine is told it (resolved through the
// platform root where a document names it).
inline constexpr std::string_view serviceStateFolder = "/Library/Application Support/Velor";

// Local networks: the only destinations that leave the tunnel under strict protection.
inline constexpr std::array<std::string_view, 6> protectedLAN = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10",
};

// The first check entry's port; channel i's entry listens on checkPortBase + i.
inline constexpr int checkPortBase = 24110;

// "ch0", "ch1", ...: the outbound tag of the channel at index i.
std::string channelTag(int i);

// The outbound object of one channel; uplink is the interface its connections
// are bound to, empty for the system's choice. Fails only for an unknown type.
Result<nlohmann::json> channelOutbound(const Channel& channel, const std::string& tag, const std::string& uplink);

// What the document needs to know of the machine at the moment it is built: the
// network readings and the guard's state. The live one asks the system's tools
// and the guard of app; tests give fixed readings.
struct engineEnvironment {
    std::function<std::string()> physicalInterface;
    std::function<std::vector<std::string>()> networkResolvers;
    std::function<std::pair<std::vector<std::string>, std::vector<resolver>>()> systemResolvers;
    std::function<GuardStatus()> protection;
};
engineEnvironment liveEngineEnvironment(const ServiceApp& app);

// The whole document for the channel at index active, as bytes, its local
// entries and API guarded by secret. Reads the channel list, the ports and
// interface of the configuration of app, and rewrites foreign-vpn.json in
// app's state folder.
Result<std::string> engineConfig(const App& app, int active, const std::string& secret, const engineEnvironment& env);
// With liveEngineEnvironment(app).
Result<std::string> engineConfig(ServiceApp& app, int active, const std::string& secret);

// The fixed loopback ports an engine document has its engine open, each once:
// entry first (the port the caller dials), then the local API's
// (experimental.clash_api.external_controller), then every inbound's
// listen_port in the document's order, of those on 127.0.0.1, the address the
// socket tables are asked about.
std::vector<int> engineLoopbackPorts(const nlohmann::json& document, int entry);

// Narrows a finished document for strict protection, in place; checkRules are
// the per-channel check rules the document was built with.
void applyStrictEnginePolicy(nlohmann::json& document, const nlohmann::json& checkRules);

}  // namespace velor
