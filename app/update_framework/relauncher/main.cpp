// velor-relaunch: started detached by the application after it installed an
// update. Waits until the application has ended and nobody holds the given
// lock files any more, then becomes the new build (same environment). Gives
// up after the timeout without starting anything: a copy that still holds a
// lock would turn the new build away anyway.
//
//   velor-relaunch [--parent <pid>] [--lock <path>]... [--timeout <s>] -- <executable> [args...]
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/update_framework/relaunch.h"

using namespace velor::app::updater;
using Clock = std::chrono::steady_clock;

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "velor-relaunch: %s\n", why);
    return 2;
}

bool parseInt(const char* s, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != 0) return false;
    out = v;
    return true;
}

// Waits for the parent to end. Only while it is still our parent can its id
// not have been given to another process.
bool waitParent(pid_t parent, Clock::time_point deadline) {
    if (::getppid() != parent) return true;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (fd < 0) {
        while (::getppid() == parent) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::close(fd);
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) {
            ::close(fd);
            return true;
        }
    }
}

// Free: missing, or lockable now. A link or another kind of file at the path
// is not ours to judge; the new build's own check meets it.
bool lockFree(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);  // releases what was taken
    return free;
}

}  // namespace

int main(int argc, char** argv) {
    long parent = 0;
    long timeout = kRelaunchTimeoutSeconds;
    std::vector<std::string> locks;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == kEndOfOptions) {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage("option without a value");
        if (a == kParentOption) {
            if (!parseInt(argv[++i], parent) || parent <= 1) return usage("bad --parent");
        } else if (a == kLockOption) {
            locks.push_back(argv[++i]);
        } else if (a == kTimeoutOption) {
            if (!parseInt(argv[++i], timeout) || timeout < 1 || timeout > 3600) return usage("bad --timeout");
        } else {
            return usage("unknown option");
        }
    }
    if (i >= argc) return usage("no executable");

    auto deadline = Clock::now() + std::chrono::seconds(timeout);
    if (parent > 1 && !waitParent(static_cast<pid_t>(parent), deadline)) {
        std::fprintf(stderr, "velor-relaunch: the application did not end\n");
        return 1;
    }
    for (;;) {
        bool all = true;
        for (const auto& l : locks) all = all && lockFree(l);
        if (all) break;
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "velor-relaunch: still locked\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::execv(argv[i], argv + i);
    std::fprintf(stderr, "velor-relaunch: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
