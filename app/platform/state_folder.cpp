/*
 * Joins the user's home and the state folder's relative path, adding a slash only where needed;
 * creates nothing.
 */
#include "app/platform/state_folder.h"

#include <unistd.h>

#include "platform/platform.h"

namespace velor::app {

Result<std::string> stateFolder() {
    auto home = platform::homeDir(::getuid());
    if (!home) return home.error();
    std::string folder = *home;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + kStateFolderInHome;
}

}  // namespace velor::app
