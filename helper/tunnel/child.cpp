/*
 * Starts child processes with optional pipes, collects their wait status and splits their output
 * into lines. The caller of spawnChild owns the returned descriptors and can hand the output one
 * to LineReader, which does not close it.
 */
#include "helper/tunnel/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"
#include "platform/platform.h"

namespace velor {

Result<Child> spawnChild(const ChildSpec& spec) {
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    if (spec.pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0) return fail(sysError("fork/exec", spec.path, errno));
    if (spec.pipeOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        // Saved first, since the close() calls may overwrite errno.
        int e = errno;
        closeAll();
        return fail(sysError("fork/exec", spec.path, e));
    }
    platform::ChildLaunch launch;
    launch.path = spec.path;
    launch.args = spec.args;
    launch.in = inPipe[0];
    launch.out = outPipe[1];
    launch.err = spec.mergeError ? outPipe[1] : -1;
    auto pid = platform::launchChild(launch);
    if (!pid) {
        closeAll();
        return fail(pid.error());
    }
    Child c;
    c.pid = *pid;
    if (spec.pipeInput) {
        ::close(inPipe[0]);
        c.in = inPipe[1];
    }
    // The parent must drop its write end, or reading the output would never reach end of file
    // after the child exits.
    if (spec.pipeOutput) {
        ::close(outPipe[1]);
        c.out = outPipe[0];
    }
    return c;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // Gives -1 when there is no such child left to wait for.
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
        // With limit 5, "abcdefgh" comes out as "abcde" and then "fgh".
        if (buf_.size() >= limit_) {
            line = buf_.substr(0, limit_);
            buf_.erase(0, limit_);
            return true;
        }
        // Checked after the buffer, so lines already read, and a last one without a newline, are
        // delivered before false.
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
