#include "helper/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/proclog.h"
#include "helper/account/bootstrap.h"
#include "helper/app.h"
#include "helper/buildinfo/settings.h"
#include "helper/command_server.h"
#include "helper/daemon_owner.h"
#include "helper/journal.h"
#include "helper/platform/platform.h"
#include "helper/tail.h"
#include "helper/tunnel/dns.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/guard.h"

namespace velor {

namespace {

void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
}

// Waits for SIGINT or SIGTERM (blocked in every thread) until stop is requested.
int awaitSignal(const sigset_t& set, std::stop_token stop) {
    while (!stop.stop_requested()) {
        timespec slice{0, 100 * 1000 * 1000};
        int sig = ::sigtimedwait(&set, nullptr, &slice);
        if (sig > 0) return sig;
    }
    return 0;
}

}  // namespace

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

    // The record lives as long as the process; tasks may still hold it at exit.
    App& app = *new App;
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
    watch.request_stop();
    watch.join();
    tidy.request_stop();
    tidy.join();
    return 0;
}

}  // namespace velor
