// Laying out a simulated Mac under a folder.
#pragma once

#include <string>

#include "common/result.h"

namespace velor::sim {

// Where macsim installs itself inside a root, for scripts that run there.
inline constexpr const char* kMacsimPath = "/usr/local/bin/macsim";

// Lays out a simulated root in dir: the folders the system expects, the
// console device (a plain file owned by root: nobody logged in), every
// simulated tool at its fixed path (a symbolic link to macsim, an absolute
// path of this machine), this machine's own tools the Mac's scripts use
// (host_tools.h), and the default state when there is no state yet.
// Running it again refreshes the tools and folders and keeps the state and
// the console's owner.
Status installRoot(const std::string& dir, const std::string& macsimPath);

}  // namespace velor::sim
