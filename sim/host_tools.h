// This machine's own programs that stand at a Mac path under a simulated root.
#pragma once

#include <string>
#include <vector>

namespace velor::sim {

struct HostTool {
    const char* path;  // where the Mac has it
    const char* name;  // the program of this machine
};

// sh, cp, mv, mkdir, chmod, rm, rmdir, cat, mktemp, sleep and python3: what the
// generated root scripts run beside the simulated tools.
const std::vector<HostTool>& hostTools();

// Where this machine keeps a program: /usr/bin, else /bin; empty when neither
// has it (install-root then leaves that tool out).
std::string hostProgram(const std::string& name);

}  // namespace velor::sim
