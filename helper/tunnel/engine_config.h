// The engine's configuration document, session.json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct App;

// The outbound object of one channel; uplink is the interface its connections
// are bound to, empty for the system's choice.
Result<nlohmann::json> channelOutbound(const Channel& channel, const std::string& tag, const std::string& uplink);

// The whole document for the channel at index active (a valid index), as bytes.
Result<std::string> engineConfig(App& app, int active);

// Narrows a document for strict protection, in place.
void applyStrictEnginePolicy(nlohmann::json& document, const nlohmann::json& checkRules);

}  // namespace velor
