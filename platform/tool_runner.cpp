// Running the system's tools: spawned into a process group of their own,
// one poll loop over the tool's input, output and exit, a deadline on all of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"
#include "common/fd.h"
#include "platform/platform.h"
#include "platform/spawn.h"

namespace velor::platform {

namespace {

struct Pipe {
    Fd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A write to a pipe whose reader is gone must not raise SIGPIPE in a process
// that has not chosen to ignore it: block it for this thread, consume the one
// the write raised, restore the mask.
ssize_t writeQuiet(int fd, const char* data, size_t n) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t r = ::write(fd, data, n);
    int err = errno;
    if (r < 0 && err == EPIPE && !wasPending) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

// Reads what is there; false once the writer side is closed.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Milliseconds to wait in one poll: up to the deadline, but never long, so a
// clock moved by hand (tests) is noticed.
int pollSlice(MonoTime deadline, bool canWaitForExit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count() + 1;
    long cap = canWaitForExit ? 50 : 10;
    return static_cast<int>(std::clamp<long>(left, 0, cap));
}

}  // namespace

Result<ToolOutput> runTool(const ToolRun& run) {
    const std::string& path = run.path;
    auto startError = [&](const std::string& reason, int code = 0) {
        return Error("fork/exec " + path + ": " + reason, code);
    };
    // Only absolute paths: a bare name would be looked up on the search path.
    if (path.empty() || path.front() != '/') return startError("not an absolute path");
    const std::string host = hostPath(path);
    const MonoTime deadline = steadyNow() + run.limit;

    auto in = makePipe();
    auto out = makePipe();
    if (!in || !out) return startError((!in ? in : out).error().what());
    Result<Pipe> err = run.mergeErr ? Result<Pipe>(Pipe{}) : makePipe();
    if (!err) return startError(err.error().what());

    Spawn spawn;
    spawn.path = host;
    spawn.programName = path;
    spawn.args = run.args;
    spawn.stdio[0] = in->read.get();
    spawn.stdio[1] = out->write.get();
    spawn.stdio[2] = run.mergeErr ? out->write.get() : err->write.get();
    // A group of its own, so a timeout kills whatever the tool started.
    spawn.group = SpawnGroup::own;
    auto started = spawnProcess(spawn);
    if (!started) return startError(errnoText(started.error().code), started.error().code);
    const pid_t pid = *started;

    // Only the tool holds these ends now; EOF arrives once it (and its children) close theirs.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    Fd stdinW = std::move(in->write);
    Fd stdoutR = std::move(out->read);
    Fd stderrR = std::move(err->read);
    Fd exitFd(pidfdOpen(pid));
    setNonBlocking(stdoutR.get());
    if (stderrR.open()) setNonBlocking(stderrR.get());

    const std::string input = run.input.value_or("");
    size_t written = 0;
    if (!run.input || input.empty())
        stdinW.reset();
    else
        setNonBlocking(stdinW.get());

    ToolOutput result;
    bool exited = false;
    bool statusLost = false;
    int waitStatus = 0;
    bool timedOut = false;
    int pollErr = 0;

    auto reapNow = [&]() {
        pid_t w;
        do {
            w = ::waitpid(pid, &waitStatus, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == pid) {
            exited = true;
            exitFd.reset();
        }
        return w;
    };

    while (stdoutR.open() || stderrR.open() || stdinW.open() || !exited) {
        if (steadyNow() >= deadline) {
            timedOut = true;
            break;
        }
        pollfd fds[4];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1, iExit = -1;
        if (stdoutR.open()) fds[iOut = n++] = {stdoutR.get(), POLLIN, 0};
        if (stderrR.open()) fds[iErr = n++] = {stderrR.get(), POLLIN, 0};
        if (stdinW.open()) fds[iIn = n++] = {stdinW.get(), POLLOUT, 0};
        if (!exited && exitFd.open()) fds[iExit = n++] = {exitFd.get(), POLLIN, 0};
        int pr = ::poll(fds, static_cast<nfds_t>(n), pollSlice(deadline, exitFd.open() || exited));
        if (pr < 0 && errno != EINTR) {
            pollErr = errno;
            break;
        }

        if (iOut >= 0 && fds[iOut].revents && !drain(stdoutR.get(), result.out)) stdoutR.reset();
        if (iErr >= 0 && fds[iErr].revents && !drain(stderrR.get(), result.err)) stderrR.reset();
        if (iIn >= 0 && fds[iIn].revents) {
            if (fds[iIn].revents & (POLLERR | POLLHUP)) {
                stdinW.reset();  // the tool stopped reading; what it did not take is dropped
            } else {
                size_t chunk = std::min<size_t>(input.size() - written, 65536);
                ssize_t w = writeQuiet(stdinW.get(), input.data() + written, chunk);
                if (w > 0) written += static_cast<size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) stdinW.reset();
            }
        }
        if (!exited && (iExit < 0 || fds[iExit].revents)) {
            if (reapNow() < 0 && errno == ECHILD) {
                // Somebody else reaped it: the status is lost.
                exited = true;
                statusLost = true;
            }
        }
    }

    if (timedOut || pollErr || !exited) {
        // The group first (the tool's children), then the tool itself in case
        // it left the group.
        ::kill(-pid, SIGKILL);
        if (!exited) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
            }
        }
        if (pollErr) return sysError("poll " + path, pollErr);
        if (!run.keepOutputPastLimit) return Error(path + ": " + kIOTimeout, ETIMEDOUT);
        // What the killed group wrote is still in the pipes; a descendant that
        // left the group may hold them open, so the read is bounded.
        const MonoTime graceEnd = steadyNow() + kOutputGrace;
        while ((stdoutR.open() || stderrR.open()) && steadyNow() < graceEnd) {
            pollfd fds[2];
            int n = 0, iOut = -1, iErr = -1;
            if (stdoutR.open()) fds[iOut = n++] = {stdoutR.get(), POLLIN, 0};
            if (stderrR.open()) fds[iErr = n++] = {stderrR.get(), POLLIN, 0};
            int pr = ::poll(fds, static_cast<nfds_t>(n), pollSlice(graceEnd, true));
            if (pr < 0 && errno != EINTR) break;
            if (iOut >= 0 && fds[iOut].revents && !drain(stdoutR.get(), result.out)) stdoutR.reset();
            if (iErr >= 0 && fds[iErr].revents && !drain(stderrR.get(), result.err)) stderrR.reset();
        }
        result.timedOut = true;
        result.status = -1;
        result.signal = SIGKILL;
        return result;
    }
    if (statusLost) return Error("wait " + path + ": " + errnoText(ECHILD), ECHILD);
    if (WIFEXITED(waitStatus)) {
        result.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.status = -1;
        result.signal = WTERMSIG(waitStatus);
    }
    return result;
}

}  // namespace velor::platform
