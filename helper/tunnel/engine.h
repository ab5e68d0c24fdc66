// The engine process and its local API.
#pragma once

#include <string>

#include "common/result.h"

namespace velor {

struct App;

// System service.
Status startEngine(App& app, int index, const std::string& document);
void stopEngine(App& app);
Status selectChannel(App& app, int index);

// User helper.
Status switchChannel(App& app, int index);
std::string loadEngineSecret(const std::string& folder);

}  // namespace velor
