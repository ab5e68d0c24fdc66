/*
 * Opens a file once, judges it by its descriptor and reads it whole, reporting each kind of
 * failure as its own outcome so that callers can tell an absent file from a refused one. Data is
 * filled in only on success.
 */
#include "helper/account/private_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

namespace velor {

PrivateFileRead readPrivateFile(const std::string& path, size_t limit, const std::string& refusal) {
    PrivateFileRead r;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is examined before another call can change it.
        r.outcome = errno == ENOENT ? PrivateFileRead::Outcome::missing : PrivateFileRead::Outcome::openFailed;
        r.error = lastSysError("open", path);
        return r;
    }
    struct stat st{};
    // The mode must match exactly, so even a stricter 0400 is refused. The negative size test
    // comes before the cast, which would turn it into a huge value.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid() ||
        st.st_size < 0 || static_cast<size_t>(st.st_size) > limit) {
        ::close(fd);
        r.outcome = PrivateFileRead::Outcome::refused;
        r.error = Error(refusal);
        return r;
    }
    // One byte past the limit tells a file that grew after fstat from one that fits.
    std::string data(limit + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.outcome = PrivateFileRead::Outcome::readFailed;
            // The error is captured before close, which may overwrite errno.
            r.error = lastSysError("read", path);
            ::close(fd);
            return r;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > limit) {
        r.outcome = PrivateFileRead::Outcome::refused;
        r.error = Error(refusal);
        return r;
    }
    data.resize(got);
    r.outcome = PrivateFileRead::Outcome::read;
    r.data = std::move(data);
    return r;
}

}  // namespace velor
