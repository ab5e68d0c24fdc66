/*
 * Puts a counting, optionally failing function in place of the process-wide flush while a
 * FileSyncSpy lives. The constructor sets up the shared state and then installs spySync, which
 * counts and records a flush, tells the callback and either fails or calls fsync.
 */
#include "tests/support/file_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/private_file.h"

namespace velor::test {

namespace {

struct Spy {
    FileSyncSpy::Fail fail = FileSyncSpy::Fail::none;
    FileSyncSpy::Seen seen;
    std::atomic<int> files{0}, folders{0};
    FileSync previous = nullptr;
    std::mutex mu;
    std::vector<FileSyncSpy::Flush> flushes;
};

std::string pathOf(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating null, so n gives the length.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The hook is a bare function pointer with no context, so spySync finds its state here.
Spy* active = nullptr;

int spySync(int fd) {
    struct stat st{};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ++(folder ? active->folders : active->files);
    {
        std::lock_guard lk(active->mu);
        active->flushes.push_back({folder, pathOf(fd)});
    }
    // Called after the lock is released, so the callback may itself call flushes().
    if (active->seen) active->seen(folder);
    if (active->fail == (folder ? FileSyncSpy::Fail::folders : FileSyncSpy::Fail::files)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

}  // namespace

FileSyncSpy::FileSyncSpy(Fail fail, Seen seen) {
    if (active) std::abort();  // one spy at a time: the seam is process-wide
    active = new Spy;
    active->fail = fail;
    active->seen = std::move(seen);
    active->previous = replaceFileSync(&spySync);
}

FileSyncSpy::~FileSyncSpy() {
    // The old hook goes back first: spySync would otherwise reach a deleted Spy.
    replaceFileSync(active->previous);
    delete active;
    active = nullptr;
}

int FileSyncSpy::files() const { return active->files; }
int FileSyncSpy::folders() const { return active->folders; }

std::vector<FileSyncSpy::Flush> FileSyncSpy::flushes() const {
    std::lock_guard lk(active->mu);
    return active->flushes;
}

}  // namespace velor::test
