// This machine's own programs that stand at a Mac path under a simulated root.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace velor::sim {

struct HostTool {
    const char* path;  // where the Mac has it
    const char* name;  // the program of this machine
};

// sh, cp, mv, mkdir, chmod, rm, rmdir, cat, mktemp, sleep and python3: what the
// generated root scripts run beside the simulated tools.
const std::vector<HostTool>& hostTools();

// Where this machine keeps a program: /usr/bin, else /bin; empty when neither
// has it.
std::string hostProgram(const std::string& name);

// Links every host tool this machine has at its Mac path under root; a tool the
// machine lacks is left out.
Status linkHostTools(const std::string& root);

}  // namespace velor::sim
