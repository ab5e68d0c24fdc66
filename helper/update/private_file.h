// Private state files and the values that bind stored files to an account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

// Replaces path with data so that a reader sees the old or the new content, never
// a partial file, and only the owner can read it (mode 0600). The temporary
// sibling ".velor-state-<random>" is created exclusively with mode 0600 and is
// gone again on every way out. The directory must exist. Errors are the failed
// step's system error ("open ...", "chmod ...", "write ...", "close ...",
// "rename ..."); on failure the previous content of path stays untouched.
Status writePrivateAtomic(const std::string& path, std::string_view data);

// The same with the temporary sibling named tempPrefix + random, and durable:
// the data are flushed to disk before the rename and the folder after it, so
// that a crash leaves the old or the new content, never an empty file.
Status writePrivateDurable(const std::string& path, std::string_view data, const std::string& tempPrefix);

// Lowercase hexadecimal SHA-256 of the token's bytes: always 64 characters.
std::string updateTokenBinding(std::string_view token);
// updateTokenBinding(token) + ":" + serial in decimal, with nothing after it.
std::string updateProfileBinding(std::string_view token, int64_t serial);

}  // namespace velor
