#include "helper/service/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"
#include "common/proclog.h"
#include "helper/account/bootstrap.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/journal.h"
#include "helper/owner.h"
#include "helper/service/command_server.h"
#include "helper/service/daemon_owner.h"
#include "helper/service/engine_owner.h"
#include "helper/tail.h"
#include "helper/tunnel/dns.h"
#include "helper/tunnel/guard.h"
#include "platform/platform.h"

namespace velor {

namespace {

void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
}

// A descriptor closed when it goes out of scope.
class FD {
public:
    explicit FD(int fd) : fd_(fd) {}
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    ~FD() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

int awaitSignal(const sigset_t& set, std::stop_token stop) {
    // Without the descriptors below: look in slices, as long as it takes.
    auto sliced = [&] {
        while (!stop.stop_requested()) {
            timespec slice{0, 100 * 1000 * 1000};
            int n = ::sigtimedwait(&set, nullptr, &slice);
            if (n > 0) return n;
        }
        return 0;
    };
    // One descriptor for the signals and one for the stop, so the task sleeps
    // in the kernel until either comes instead of waking to look.
    FD sig(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    FD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!sig.open() || !wake.open()) return sliced();
    const int wakeFD = wake.get();
    std::stop_callback onStop(stop, [wakeFD] {
        uint64_t one = 1;
        (void)!::write(wakeFD, &one, sizeof one);
    });
    for (;;) {
        if (stop.stop_requested()) return 0;
        pollfd p[2] = {{sig.get(), POLLIN, 0}, {wakeFD, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno != EINTR) return sliced();
        if (n <= 0) continue;
        if (p[1].revents != 0) return 0;
        signalfd_siginfo info{};
        if (::read(sig.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            return static_cast<int>(info.ssi_signo);
    }
}

int runDaemon(const Flags& f, Config cfg) {
    // Signals are taken by the signal task alone; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The guard's rules and the relay check provider channels and the stored
    // bootstrap with the account client's own checks, in force before any command.
    installCenterLink();

    // The record lives as long as the process; tasks may still hold it at exit,
    // so it is never destroyed. A static pointer keeps it reachable to the end:
    // held by a stack reference alone it became, with the objects that point
    // back to it, a leak at every exit (LeakSanitizer's report stops the service).
    static ServiceApp* const record = new ServiceApp;
    ServiceApp& app = *record;
    app.setConfiguration(std::move(cfg));
    app.enginePath = f.engine;
    app.stateDir = platform::hostPath(kDaemonStateDir);

    // A second service must not get as far as the start-up steps that delete the
    // running one's engine journals and DNS entries, nor take over its socket.
    makeDirs(app.stateDir);
    auto lock = acquireDaemonLock(app.stateDir);
    if (!lock) fatal(lock.error().message);

    const std::string logs = platform::hostPath(kDaemonLogDir);
    app.log = Journal::open(logs, "daemon");
    journalFolderSyncFailures(app.log);
    (void)Journal::open(logs, "engine")->clear();  // engine output is never journalled line by line
    app.engineLog = std::make_shared<EngineTail>(Journal::open(logs, "incident"));

    app.dns = std::make_shared<DNSRedirector>(app);
    app.dns->stop();  // whatever an earlier run left behind

    std::jthread tidy([logs](std::stop_token stop) { keepTidy(logs, stop); });

    makeDirs(app.stateDir);
    if (auto st = loadDaemonOwner(app); !st) fatal(st.error().message);

    // Outside lab builds the service serves only channels a provider profile installed.
    if (!build::labEnabled()) app.setChannels({});

    app.guard = std::make_shared<Guard>(app);
    if (auto st = app.guard->restore(); !st) fatal("защита PF: " + st.error().message);

    std::jthread watch([&app](std::stop_token stop) {
        while (sleepFor(std::chrono::seconds(1), stop) && !stop.stop_requested()) {
            std::lock_guard lk(app.commandMu);
            suspendConsoleProfile(app, currentConsoleUID());
        }
    });

    CommandServer server(app);
    const std::string socketPath = platform::hostPath(kCommandSocket);
    if (auto st = server.listen(socketPath); !st) fatal("сокет помощника: " + st.error().message);

    std::jthread signalTask([&app, &server, signals](std::stop_token stop) {
        int sig = awaitSignal(signals, stop);
        if (sig == 0) return;
        event(app.log.get(), "info", "помощник_остановлен", {{"сигнал", signalName(sig)}});
        stopEngine(app);
        server.close();
    });

    logLine("помощник слушает " + socketPath);
    event(app.log.get(), "info", "помощник_запущен", {{"версия", kProtocolVersion}});

    server.serve();

    signalTask.request_stop();
    signalTask.join();
    // The socket answers until the signal's stop of the engine has ended, so a
    // start served meanwhile may have brought up another: no connection is
    // left now, and nothing of the tunnel outlives the service.
    bool engineLeft = false;
    {
        std::lock_guard lk(app.mu);
        engineLeft = app.cmd != nullptr;
    }
    if (engineLeft) stopEngine(app);
    // The record outlives main, and with it the engine stopped last: let go
    // here, its exit watcher (ended or ending) is joined, or detaches itself
    // if it holds the last reference, instead of being left behind unjoined.
    {
        std::shared_ptr<EngineProcess> stopped;
        {
            std::lock_guard lk(app.mu);
            stopped = std::exchange(app.stopping, nullptr);
        }
    }
    watch.request_stop();
    watch.join();
    tidy.request_stop();
    tidy.join();
    return 0;
}

}  // namespace velor
