/*
 * Replaces a file's contents by filling a private temporary file in the same directory and
 * renaming it over the target, so a reader finds either the old contents or the new, never a
 * partial write. Both public writers share one routine; the durable one also syncs the file before
 * the rename and the directory after it. The binding functions at the end turn a token, alone or
 * with a serial, into a comparable string without revealing the token.
 */
#include "helper/update/private_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "common/sha256.h"

namespace velor {

namespace {

constexpr const char* kTempPrefix = ".velor-state-";

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0f]);
    }
    return out;
}

// "state.json" gives ".", "/state.json" gives "/", and "/a/b" gives "/a". The temporary file must
// share this directory because rename cannot cross file systems.
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Opens a fresh temporary sibling, exclusively and private from the first moment,
// so that no other user can ever open the data being written.
Result<int> createTemp(const std::string& dir, const std::string& prefix, std::string& name) {
    // Starting at EEXIST lets the first round run. Only a name collision is retried, up to 16
    // times; any other error ends the loop.
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        unsigned char rnd[8];
        if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("random source unavailable", EIO);
        name = dir + "/" + prefix + hex(rnd, sizeof rnd);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        err = errno;
    }
    return sysError("open", name, err);
}

Status syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastSysError("open", dir);
    // errno is saved before close can overwrite it.
    int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return sysError("sync", dir, err);
    return {};
}

Status writeAtomic(const std::string& path, std::string_view data, const std::string& prefix, bool durable) {
    const std::string dir = directoryOf(path);
    std::string tmp;
    auto fd = createTemp(dir, prefix, tmp);
    if (!fd) return fd.error();

    Status st;
    // The mode is set again because the creation mode is narrowed by the umask.
    if (::fchmod(*fd, 0600) != 0) st = sysError("chmod", tmp, errno);
    size_t off = 0;
    // write may take only part: of 10 bytes, 4 written leaves 6 for the next round. Empty data
    // skips the loop and yields an empty file.
    while (st && off < data.size()) {
        ssize_t n = ::write(*fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            st = sysError("write", tmp, errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Must precede the rename, or a crash could leave the final name on incomplete data.
    if (st && durable && ::fsync(*fd) != 0) st = sysError("sync", tmp, errno);
    // Runs after a failure too, so the descriptor never leaks, while the first error is kept.
    if (::close(*fd) != 0 && st) st = sysError("close", tmp, errno);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysError("rename", tmp + " " + path, errno);
    // After a successful rename the name is no longer ours to remove.
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    // An error from here means the new file is already in place but may not survive a crash.
    return durable ? syncDirectory(dir) : st;
}

}  // namespace

Status writePrivateAtomic(const std::string& path, std::string_view data) {
    return writeAtomic(path, data, kTempPrefix, false);
}

// tempPrefix becomes part of a file name beside the target, so it must hold no slash.
Status writePrivateDurable(const std::string& path, std::string_view data, const std::string& tempPrefix) {
    return writeAtomic(path, data, tempPrefix, true);
}

std::string updateTokenBinding(std::string_view token) { return sha256Hex(token); }

// Changes when either part does: serial 7 gives the token's hex digest followed by ":7".
std::string updateProfileBinding(std::string_view token, int64_t serial) {
    return updateTokenBinding(token) + ":" + std::to_string(serial);
}

}  // namespace velor
