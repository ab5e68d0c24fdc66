// Long-lived children tied to this process. A parent-death signal is bound to
// the thread that forked, so every such fork runs on one launcher thread that
// lives until the process ends; the connection or command thread that asked
// for the child may end long before the child should.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "platform/platform.h"

extern char** environ;

namespace velor::platform {

namespace {

class Launcher {
public:
    // Runs job on the launcher thread and waits for it.
    void run(const std::function<void()>& job) {
        std::unique_lock lk(mu_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        }
        bool done = false;
        jobs_.push_back([&] {
            job();
            std::lock_guard g(mu_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(lk, [&] { return done; });
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool started_ = false;
};

// Never destroyed: its thread runs until the process ends.
Launcher& launcher() {
    static Launcher* l = new Launcher;
    return *l;
}

// Makes fd the descriptor target of the child; only async-signal-safe calls.
bool place(int fd, int target, const char* devNull) {
    if (fd < 0) {
        fd = ::open(devNull, target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return false;
        if (fd == target) return true;
        bool ok = ::dup2(fd, target) == target;
        ::close(fd);
        return ok;
    }
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// Tells the parent why the child gave up, and ends the child.
[[noreturn]] void giveUp(int report, int err) {
    (void)!::write(report, &err, sizeof err);
    _exit(127);
}

[[noreturn]] void execChild(const ChildLaunch& c, char* const* argv, pid_t parent, int report) {
    auto failWith = [report](int err) { giveUp(report, err); };
    // Killed when the launcher thread ends, that is with this process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
    if (::getppid() != parent) _exit(127);  // the parent is already gone
    if (::setpgid(0, 0) != 0) failWith(errno);
    // Descriptors may collide with 0..2: take them out of the way first.
    int src[3] = {c.in, c.out, c.err};
    for (int& fd : src) {
        if (fd >= 0 && fd < 3) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) failWith(errno);
        }
    }
    static const char kNull[] = "/dev/null";
    for (int t = 0; t < 3; ++t)
        if (!place(src[t], t, kNull)) failWith(errno);
    // Nothing else of ours, even what was inherited without close-on-exec;
    // the report pipe closes by itself at exec.
    if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
    (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(c.path.c_str(), argv, environ);
    giveUp(report, errno);
}

}  // namespace

Result<pid_t> launchChild(const ChildLaunch& c) {
    auto startError = [&](int err) { return Error("fork/exec " + c.path + ": " + errnoText(err), err); };
    std::vector<char*> argv;
    argv.reserve(c.args.size() + 2);
    argv.push_back(const_cast<char*>(c.path.c_str()));
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return startError(errno);
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    int forkErr = 0;
    launcher().run([&] {
        pid = ::fork();
        if (pid == 0) execChild(c, argv.data(), parent, report[1]);
        if (pid < 0) forkErr = errno;
    });
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return startError(forkErr);
    }
    // End of file: the program runs. Otherwise the child's errno before it gave up.
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return startError(childErr);
    }
    return pid;
}

}  // namespace velor::platform
