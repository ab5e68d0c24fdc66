/*
 * Takes the single-instance lock in three steps: make the folder, open and check the file, then
 * flock it. The lock belongs to the open descriptor, so AppInstance owns that descriptor, can be
 * moved but not copied, and must be kept alive while the lock is needed. The file stays on disk
 * afterwards, which does not block the next start.
 */
#include "app/client/app_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace velor::app {
namespace {

// A failure must not carry code 0, so that becomes EIO.
Unexpected posixError(int code) {
    if (code == 0) code = EIO;
    return fail(std::strerror(code), code);
}

}  // namespace

Status makeFolders(const std::string& path, unsigned mode) {
    if (path.empty()) return fail(std::strerror(ENOENT), ENOENT);
    // Tries each prefix ending before a slash or at the end, parents first: "/a//b/" gives "/a",
    // then "/a//b". Starting at 1 skips the root.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (part.back() == '/') continue;
        if (::mkdir(part.c_str(), mode) == 0) {
            // The mask must not narrow a folder made here; a link planted in
            // its place meanwhile is not followed.
            int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, mode);
                ::close(fd);
            }
            continue;
        }
        // Saved at once, since stat below may overwrite errno.
        int e = errno;
        struct stat st{};
        // stat follows links, so a link to a folder counts as an existing folder.
        if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (e == EEXIST) e = ENOTDIR;
        return fail(sysError("mkdir", part, e).message, e);
    }
    return {};
}

Result<AppInstance> AppInstance::make(const std::string& directory) {
    if (Status made = makeFolders(directory, 0700); !made) return made.error();
    std::string path = directory + "/" + kLockFileName;
    // Not blocking either on a pipe or device planted at the path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return posixError(errno);
    struct stat st{};
    // Checks the opened descriptor, not the path, so the file examined is the very one locked.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & S_IFMT) != S_IFREG) {
        ::close(fd);
        return posixError(EACCES);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        return posixError(e);
    }
    return AppInstance(fd);
}

AppInstance& AppInstance::operator=(AppInstance&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor gives up its lock before the other's is taken over.
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

AppInstance::~AppInstance() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace velor::app
