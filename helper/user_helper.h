// The user helper's start-up pieces that tests reach directly.
#pragma once

#include <string>

#include "common/result.h"

namespace velor {

// Opens and locks helper.lock in the state directory for the life of the
// process: one user helper per home folder. The open descriptor.
Result<int> acquireUserHelperLock(const std::string& stateDir);

}  // namespace velor
