/*
 * Finds the simulated home's folders through platform::homeDir for the real user id, and writes
 * files into them. Only simHomeFolder reports a missing home as an error; homeFolder and
 * downloadsFolder return an empty string.
 */
#include "app/platform/standin/sim_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform/desktop.h"
#include "common/errors.h"
#include "common/private_file.h"
#include "platform/platform.h"

namespace velor::app {

Result<std::string> simHomeFolder() {
    auto home = platform::homeDir(::getuid());
    if (!home) return home.error();
    return *home + "/.macsim";
}

// The current user's home in the simulated system.
std::string homeFolder() {
    auto home = platform::homeDir(::getuid());
    return home ? *home : std::string();
}

// "<home>/Downloads" of the simulated home.
std::string downloadsFolder() {
    std::string home = homeFolder();
    if (home.empty()) return {};
    std::string folder = home + "/Downloads";
    struct stat st{};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : std::string();
}

// Makes only the last folder, so its parent must exist, and the path needs a slash to have a
// folder part.
velor::Status writeFileReplacing(const std::string& path, const std::string& data) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return lastSysError("mkdir", dir);
    return writePrivateAtomic(path, data);
}

}  // namespace velor::app
