// The macsim program: a simulated tool when run under a tool's name, else the
// simulator's own commands (install-root, state, user, console, tool).
#pragma once

#include <string>
#include <vector>

namespace velor::sim {

// executedPath is the path the program was executed as (it names the tool
// and, for an installed one, its root); args are the arguments after the
// program name.
int macsimMain(const std::string& executedPath, const std::vector<std::string>& args);

// The path this process was executed as, from the kernel's record of the
// exec call; argv0 when that is not available. Relative paths are made
// absolute against the working directory.
std::string executedPath(const char* argv0);

}  // namespace velor::sim
