/*
 * Derives both values from one hash of the token, so a profile binding begins with the token
 * binding.
 */
#include "common/token_binding.h"

#include "common/sha256.h"

namespace velor {

std::string updateTokenBinding(std::string_view token) { return sha256Hex(token); }

std::string updateProfileBinding(std::string_view token, int64_t serial) {
    return updateTokenBinding(token) + ":" + std::to_string(serial);
}

}  // namespace velor
