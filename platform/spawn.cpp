// posix_spawn for the children that need nothing more; a fork from one
// long-lived thread for those that must die with this process, since the
// parent-death request follows the thread that forked and the connection or
// command thread that asked for the child may end long before the child should.
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/errors.h"

extern char** environ;

namespace velor::platform {

namespace {

Error spawnError(int err) { return Error(errnoText(err), err); }

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

Result<pid_t> spawnDirect(const Spawn& s, char* const* argv, char* const* envp) {
    SpawnSetup setup;
    static const char kNull[] = "/dev/null";
    for (int t = 0; t < 3; ++t) {
        int fd = s.stdio[t];
        if (fd == kSameStream) continue;
        if (fd < 0)
            posix_spawn_file_actions_addopen(&setup.actions, t, kNull, t == 0 ? O_RDONLY : O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&setup.actions, fd, t);
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (s.group == SpawnGroup::own) flags |= POSIX_SPAWN_SETPGROUP;
    if (s.group == SpawnGroup::session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attr, flags);
    if (s.group == SpawnGroup::own) posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, s.path.c_str(), &setup.actions, &setup.attr, argv, envp);
    if (rc != 0) return spawnError(rc);
    return pid;
}

#ifdef __linux__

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

[[noreturn]] void execTied(const Spawn& s, char* const* argv, char* const* envp, pid_t parent, int report) {
    auto failWith = [report](int err) { giveUp(report, err); };
    // Killed when the launcher thread ends, that is with this process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failWith(errno);
    if (::getppid() != parent) _exit(127);  // the parent is already gone
    if (s.group == SpawnGroup::own && ::setpgid(0, 0) != 0) failWith(errno);
    if (s.group == SpawnGroup::session && ::setsid() < 0) failWith(errno);
    // Descriptors may collide with 0..2: take them out of the way first.
    int src[3] = {s.stdio[0], s.stdio[1], s.stdio[2]};
    for (int& fd : src) {
        if (fd >= 0 && fd < 3) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) failWith(errno);
        }
    }
    static const char kNull[] = "/dev/null";
    for (int t = 0; t < 3; ++t)
        if (src[t] != kSameStream && !place(src[t], t, kNull)) failWith(errno);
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
    ::execve(s.path.c_str(), argv, envp);
    giveUp(report, errno);
}

Result<pid_t> spawnTied(const Spawn& s, char* const* argv, char* const* envp) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return spawnError(errno);
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    int forkErr = 0;
    launcher().run([&] {
        pid = ::fork();
        if (pid == 0) execTied(s, argv, envp, parent, report[1]);
        if (pid < 0) forkErr = errno;
    });
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return spawnError(forkErr);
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
        return spawnError(childErr);
    }
    return pid;
}

#else

Result<pid_t> spawnTied(const Spawn&, char* const*, char* const*) { return spawnError(ENOSYS); }

#endif

}  // namespace

Result<pid_t> spawnProcess(const Spawn& s) {
    // Everything the child reads is laid out before the fork: after it, the
    // child may only make async-signal-safe calls.
    std::vector<char*> argv;
    argv.reserve(s.args.size() + 2);
    argv.push_back(const_cast<char*>(s.programName.empty() ? s.path.c_str() : s.programName.c_str()));
    for (const auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    if (s.environment) {
        env.reserve(s.environment->size() + 1);
        for (const auto& e : *s.environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
    }
    char* const* envp = s.environment ? env.data() : environ;
    return s.dieWithParent ? spawnTied(s, argv.data(), envp) : spawnDirect(s, argv.data(), envp);
}

}  // namespace velor::platform
