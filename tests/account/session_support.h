// What the session tests look at after every path: no engine process of this
// process is left (killed and reaped: a zombie would still be listed) and no
// session folder remains in the temporary folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_provider.h"
#include "tests/support/far_node.h"
#include "tests/support/provider_network.h"
#include "tests/support/process.h"

namespace velor::test {

// The children of this process, but those in except.
inline std::vector<pid_t> ownChildren(const std::vector<pid_t>& except = {}) {
    std::vector<pid_t> out;
    for (pid_t pid : childrenOf(::getpid()))
        if (std::find(except.begin(), except.end(), pid) == except.end()) out.push_back(pid);
    return out;
}

inline std::vector<std::string> sessionFolders(const std::string& tmp) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
        if (e.path().filename().string().rfind("velor-center-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace velor::test
