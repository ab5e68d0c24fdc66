// The parts of the seam that are the same on a Mac and on the stand-in: fixed
// paths under the root, and the console's owner read from the device itself.
#include <sys/stat.h>

#include <cerrno>

#include "common/errors.h"
#include "platform/platform.h"

namespace velor::platform {

std::string underRoot(std::string_view root, std::string_view fixedPath) {
    if (fixedPath.empty() || fixedPath.front() != '/' || root == "/") return std::string(fixedPath);
    std::string out(root);
    out += fixedPath;
    return out;
}

std::string hostPath(std::string_view fixedPath) { return underRoot(root(), fixedPath); }

std::string outOfRoot(std::string_view root, std::string_view hostPath) {
    if (root == "/" || hostPath.size() <= root.size() || hostPath.substr(0, root.size()) != root ||
        hostPath[root.size()] != '/')
        return std::string(hostPath);
    return std::string(hostPath.substr(root.size()));
}

std::string fixedPathOf(std::string_view hostPath) { return outOfRoot(root(), hostPath); }

Result<uid_t> consoleOwner() {
    std::string path = hostPath("/dev/console");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
    return st.st_uid;
}

}  // namespace velor::platform
