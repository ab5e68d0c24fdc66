#include "app/platform/child_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/spawn.h"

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
    // Standard input, output and error are shared; every other descriptor
    // stays behind, and the application's signal mask and ignored signals
    // are its own business.
    platform::Spawn spawn;
    spawn.path = executable;
    spawn.args = args;
    auto pid = platform::spawnProcess(spawn);
    if (!pid) return std::make_unique<SpawnedChild>(-1, -1);
    return std::make_unique<SpawnedChild>(*pid, pidfdOpen(*pid));
}

}  // namespace velor::app
