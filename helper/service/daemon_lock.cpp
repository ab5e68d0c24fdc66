/*
 * Keeps one service per state directory with a non-blocking flock on a file there. On success the
 * descriptor is returned open, and closing it would drop the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "helper/service/daemon.h"

namespace velor {

Result<int> acquireDaemonLock(const std::string& stateDir) {
    std::string path = stateDir + "/" + kDaemonLockName;
    // No links and no FIFOs: a planted object must not be followed or block the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail("блокировка системного помощника: " + sysError("open", path, errno).message);
    struct stat st {};
    // O_NOFOLLOW has already refused a symlink; a FIFO opens and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("файл блокировки системного помощника недоступен");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return fail("системный помощник уже запущен");
        return fail("блокировка системного помощника: " + sysError("flock", path, err).message);
    }
    // The mode given to open counts only when the file is created, so an older file is set to 0600
    // here, once the lock is held.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail("права блокировки системного помощника: " + sysError("chmod", path, err).message);
    }
    return fd;
}

}  // namespace velor
