#include "helper/tunnel/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

extern char** environ;

namespace velor {

Result<Child> spawnChild(const ChildSpec& spec) {
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    if (spec.pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0) return fail(sysError("fork/exec", spec.path, errno));
    if (spec.pipeOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        int e = errno;
        closeAll();
        return fail(sysError("fork/exec", spec.path, e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (spec.pipeInput) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (spec.pipeOutput) {
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        if (spec.mergeError) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
        else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with default signal handling whatever the service blocks or catches.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.path.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, spec.path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        closeAll();
        return fail(sysError("fork/exec", spec.path, rc));
    }
    Child c;
    c.pid = pid;
    if (spec.pipeInput) {
        ::close(inPipe[0]);
        c.in = inPipe[1];
    }
    if (spec.pipeOutput) {
        ::close(outPipe[1]);
        c.out = outPipe[0];
    }
    return c;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool LineReader::next(std::string& line) {
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos && nl <= limit_) {
            line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        if (buf_.size() >= limit_) {
            line = buf_.substr(0, limit_);
            buf_.erase(0, limit_);
            return true;
        }
        if (eof_) {
            if (buf_.empty()) return false;
            line = std::move(buf_);
            buf_.clear();
            return true;
        }
        char tmp[4096];
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) eof_ = true;
        else buf_.append(tmp, size_t(n));
    }
}

}  // namespace velor
