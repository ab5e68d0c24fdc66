#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/errors.h"

namespace velor {
namespace {

Result<std::string> readOpened(const std::string& path, int flags, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return sysError("open", path, errno);
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error e = sysError("read", path, errno);
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    return readOpened(path, 0, std::numeric_limits<size_t>::max());
}

// Non-blocking, so that a FIFO planted in place of a file answers at once
// instead of holding the reader; regular files are not affected.
Result<std::string> readFileUpTo(const std::string& path, size_t limit) { return readOpened(path, O_NONBLOCK, limit); }

}  // namespace velor
