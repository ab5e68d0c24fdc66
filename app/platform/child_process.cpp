#include "app/platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace velor::app {
namespace {

class SpawnedChild : public ChildProcess {
public:
    SpawnedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~SpawnedChild() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    bool started() const override { return pid_ > 0; }
    pid_t pid() const override { return pid_; }
    void terminate() override {
        if (pid_ <= 0) return;
#ifdef SYS_pidfd_send_signal
        if (pidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
            return;
        }
#endif
        // Without a descriptor: the child is never waited for, so its id
        // stays its own (a zombie keeps it) until this process ends.
        ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_;
    int pidfd_;
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::unique_ptr<ChildProcess> SpawnLauncher::start(const std::string& executable, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input, output and error are shared; every other descriptor stays behind.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The application's signal mask and ignored signals are its own business.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::make_unique<SpawnedChild>(-1, -1);
    return std::make_unique<SpawnedChild>(pid, pidfdOpen(pid));
}

}  // namespace velor::app
