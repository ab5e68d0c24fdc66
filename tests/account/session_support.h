// What the session tests look at after every path: no engine process of this
// process is left (killed and reaped: a zombie would still be listed) and no
// session folder remains in the temporary folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace velor::test {

// The children of this process, but those in except.
inline std::vector<pid_t> ownChildren(const std::vector<pid_t>& except = {}) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        pid_t pid = std::stoi(name);
        if (ppid == ::getpid() && std::find(except.begin(), except.end(), pid) == except.end()) out.push_back(pid);
    }
    return out;
}

inline std::vector<std::string> sessionFolders(const std::string& tmp) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
        if (e.path().filename().string().rfind("velor-center-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace velor::test
