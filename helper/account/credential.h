// The device credential the system service keeps per Mac user (credentials/<uid>.token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

struct App;

inline constexpr size_t kMaxDeviceToken = 512;

struct DeviceCredential {
    std::string token;
    bool stored = false;  // a file exists (an empty token is a stored sign-out)
};

// At most 512 bytes and none of CR, LF, NUL; empty is valid.
bool validDeviceToken(std::string_view token);

// The uid a command acts for: the given one, or for 0 the console user; fails
// with "нет пользователя Mac для сохранённого входа" when nobody is at the console.
Result<uint32_t> credentialUID(uint32_t uid);

// The service's credentials folder, created 0700 when missing; it must be a real
// directory owned by the service's user ("неверный каталог входа") and gets mode
// 0700 again on every use.
Result<std::string> credentialsDirectory(App& app);

// credentials/<uid>.token, uid 0 standing for the console user.
Result<std::string> credentialPath(App& app, uint32_t uid);

// uid 0 stands for the console user. A missing file is no credential (not
// stored); a file of the wrong type, mode, owner or size is refused and left as it is.
Result<DeviceCredential> readDeviceCredential(App& app, uint32_t uid);
// Stores token and keeps the route cache in step: an empty token removes it, the
// same token leaves it, a fresh sign-in writes a pending one, any other change
// removes it.
Status writeDeviceCredential(App& app, uint32_t uid, const std::string& token, bool freshLogin);

}  // namespace velor
