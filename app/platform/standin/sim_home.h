// What the simulated Mac keeps for the current user beyond the system's own
// state: the application's login item and the files shown in the file
// manager. Everything lives under the user's home folder in the simulated
// root ("<home>/.macsim/"), so tests run side by side and read back what the
// application did.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace velor::app {

// "<home>/.macsim" of the current user, as a path of this machine.
Result<std::string> simHomeFolder();

// Replaces path with data through writePrivateAtomic (mode 0600, flushed), creating
// its folder (0700) when missing.
velor::Status writeFileReplacing(const std::string& path, const std::string& data);

}  // namespace velor::app
