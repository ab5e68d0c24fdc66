// The user helper's start-up, and the pieces of it that tests reach directly.
#pragma once

#include <string>

#include "common/result.h"
#include "helper/flags.h"

namespace velor {

// The user helper (no mode flag); the process's exit status.
int runUserHelper(const Flags& f);

// Opens and locks helper.lock in the state directory for the life of the
// process: one user helper per home folder. The open descriptor.
Result<int> acquireUserHelperLock(const std::string& stateDir);

}  // namespace velor
