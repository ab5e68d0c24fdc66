// Where the application keeps its files: the per-user state folder it shares
// with the user helper, under the current user's home folder. The home folder
// comes from the platform seam of helper, so that on this machine application
// and user helper meet under the simulated root.
#pragma once

#include <string>

#include "common/result.h"

namespace velor::app {

// Relative to the home folder; the user helper uses the same folder.
inline constexpr const char* kStateFolderInHome = "Library/Application Support/Velor";

// "<home>/Library/Application Support/Velor" for the current user, as a path of
// this machine; an error when the home folder cannot be found.
Result<std::string> stateFolder();

}  // namespace velor::app
