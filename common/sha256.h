// SHA-256 digests as lowercase hexadecimal text, the form every stored digest,
// binding and script check of the system uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

// Always 64 characters.
std::string sha256Hex(std::string_view bytes);

// The digest of a file's content, read through to its end. Fails with the
// system's error ("open <path>: ...", "read <path>: ..."), and with
// "<path>: file too large" past limit bytes, so that a file that keeps growing
// cannot hold the reader.
Result<std::string> fileSHA256Hex(const std::string& path, uint64_t limit = UINT64_MAX);

}  // namespace velor
