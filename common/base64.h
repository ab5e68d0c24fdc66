// Standard Base64 (RFC 4648 section 4), strict: the alphabet A–Z a–z 0–9 + /,
// padding required, no white space or other bytes, and no bits left over in the
// final quantum. Signed envelopes and keys are read through it so that one
// signature has exactly one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velor {

std::string base64Encode(std::string_view bytes);
// The bytes, or nothing when the text is not strict standard Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace velor
