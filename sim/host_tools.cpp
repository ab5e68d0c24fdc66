#include "sim/host_tools.h"

#include <unistd.h>


namespace velor::sim {

const std::vector<HostTool>& hostTools() {
    static const std::vector<HostTool> table = {
        {"/bin/sh", "sh"},       {"/bin/cp", "cp"},       {"/bin/mv", "mv"},
        {"/bin/mkdir", "mkdir"}, {"/bin/chmod", "chmod"}, {"/bin/rm", "rm"},
        {"/bin/rmdir", "rmdir"}, {"/bin/cat", "cat"},     {"/usr/bin/mktemp", "mktemp"},
        {"/bin/sleep", "sleep"}, {"/usr/bin/python3", "python3"},
    };
    return table;
}

std::string hostProgram(const std::string& name) {
    // The system's own copy, never the first on the search path (a python3 of
    // a user's environment, say).
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

}  // namespace velor::sim
