// The signed server list (bootstrap).
#pragma once

#include <string>

#include "common/result.h"

namespace velor {

// Offline check of b.json and b.sig in dir (-verify-bootstrap).
Status verifyBootstrapDirectory(const std::string& dir);

}  // namespace velor
