#include "common/private_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace velor {

namespace {

std::atomic<FileSync> fileSync{&::fsync};

std::mutex reportMu;
FolderSyncReport& folderSyncReport() {
    static FolderSyncReport report;
    return report;
}

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Opens a fresh temporary sibling, exclusively and private from the first moment,
// so that no other user can ever open the data being written.
Result<int> createTemp(const std::string& dir, const std::string& prefix, std::string& name) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
        unsigned char rnd[8];
        if (RAND_bytes(rnd, sizeof rnd) != 1) return fail("random source unavailable", EIO);
        name = dir + "/" + prefix + toHex(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        err = errno;
    }
    return sysError("open", name, err);
}

// The rename is durable only once the folder that holds the new name is on disk.
Status syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return lastSysError("open", dir);
    int err = fileSync.load()(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return sysError("sync", dir, err);
    return {};
}

}  // namespace

Status writePrivateAtomic(const std::string& path, std::string_view data, const AtomicWrite& how) {
    const std::string dir = directoryOf(path);
    std::string tmp;
    auto fd = createTemp(dir, how.tempPrefix, tmp);
    if (!fd) return fd.error();

    Status st;
    // The mode is set again because the creation mode is narrowed by the umask.
    if (::fchmod(*fd, how.mode) != 0) st = sysError("chmod", tmp, errno);
    size_t off = 0;
    while (st && off < data.size()) {
        ssize_t n = ::write(*fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            st = sysError("write", tmp, errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Without the flush a crash could leave the new name on an empty file.
    if (st && fileSync.load()(*fd) != 0) st = sysError("sync", tmp, errno);
    if (::close(*fd) != 0 && st) st = sysError("close", tmp, errno);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysError("rename", tmp + " " + path, errno);
    // After a successful rename the name is no longer ours to remove.
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (Status synced = syncDirectory(dir); !synced) {
        FolderSyncReport report;
        {
            std::lock_guard lk(reportMu);
            report = folderSyncReport();
        }
        if (report) report(synced.error());
    }
    return {};
}

FileSync replaceFileSync(FileSync sync) { return fileSync.exchange(sync); }

FolderSyncReport reportFolderSyncFailures(FolderSyncReport report) {
    std::lock_guard lk(reportMu);
    return std::exchange(folderSyncReport(), std::move(report));
}

}  // namespace velor
