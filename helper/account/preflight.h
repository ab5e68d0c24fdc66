// The one-shot migration preflight (-prepare-current-center-route).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace velor {

Status runSelectedCenterPreflight(const std::string& stagingDir, uint32_t expectedConsoleUID,
                                  const std::string& expectedHelperSHA256, const std::string& channelID);

}  // namespace velor
