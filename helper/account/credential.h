// The device credential the system service keeps per Mac user (credentials/<uid>.token).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace velor {

struct App;

struct DeviceCredential {
    std::string token;
    bool stored = false;  // a file exists (an empty token is a stored sign-out)
};

// uid 0 stands for the console user.
Result<DeviceCredential> readDeviceCredential(App& app, uint32_t uid);
Status writeDeviceCredential(App& app, uint32_t uid, const std::string& token, bool freshLogin);

}  // namespace velor
