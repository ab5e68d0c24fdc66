/*
 * Locates folders under the current user's home and replaces files there in one step.
 * writeFileReplacing fills a temporary file and renames it over the target, so a reader finds the
 * old content or the complete new one.
 */
#include "app/platform/sim_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "helper/platform/platform.h"

namespace velor::app {

// Only builds the path; the folder is created by whoever first writes into it.
Result<std::string> simHomeFolder() {
    auto home = platform::homeDir(::getuid());
    if (!home) return home.error();
    return *home + "/.macsim";
}

std::string downloadsFolder() {
    auto home = platform::homeDir(::getuid());
    if (!home) return {};
    std::string folder = *home + "/Downloads";
    struct stat st{};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? folder : std::string();
}

// path must contain a slash, and only the last level of its folder is created.
velor::Status writeFileReplacing(const std::string& path, const std::string& data) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return lastSysError("mkdir", dir);
    // In the target's own folder, since rename cannot cross file systems; the process id keeps two
    // processes apart.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return lastSysError("open", tmp);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Taken before close and unlink can change errno.
            Error e = lastSysError("write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        done += static_cast<size_t>(n);
    }
    // If close fails, the rename is not tried and the old file stays as it was.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = lastSysError("rename", path);
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

}  // namespace velor::app
