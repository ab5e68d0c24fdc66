// Values that bind stored files to the account that wrote them, without
// storing the account's token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velor {

// Lowercase hexadecimal SHA-256 of the token's bytes: always 64 characters.
std::string updateTokenBinding(std::string_view token);
// updateTokenBinding(token) + ":" + serial in decimal, with nothing after it.
std::string updateProfileBinding(std::string_view token, int64_t serial);

}  // namespace velor
