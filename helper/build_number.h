// Application build numbers as the update paths accept them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace velor {

// The canonical decimal form of 1 to 9999 only (no sign, no leading zero, no
// space); anything else fails with "неподдерживаемый номер версии приложения".
Result<int64_t> validUpdateBuild(std::string_view text);

}  // namespace velor
