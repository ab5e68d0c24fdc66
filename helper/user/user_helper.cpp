// The user helper: start-up, its single-instance lock and its signal handling.
#include "helper/user/user_helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/proclog.h"
#include "helper/account/center.h"
#include "helper/app.h"
#include "helper/export.h"
#include "helper/flags.h"
#include "helper/journal.h"
#include "helper/tunnel/autoconnect.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/foreign_scan.h"
#include "helper/tunnel/health.h"
#include "helper/tunnel/meters.h"
#include "helper/tunnel/netenv.h"
#include "helper/update/update.h"
#include "helper/user/connect.h"
#include "helper/user/connect_links.h"
#include "helper/user/control.h"
#include "platform/platform.h"

namespace velor {

Result<int> acquireUserHelperLock(const std::string& stateDir) {
    static const char* kNotRegular = "файл блокировки помощника недоступен";
    std::string path = stateDir + "/helper.lock";
    // No following of links and no waiting on a pipe planted at the path.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return fail(kNotRegular);
        return fail("блокировка помощника: " + sysError("open", path, errno).message);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(kNotRegular);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return fail("помощник уже запущен");
        return fail("блокировка помощника: " + sysError("flock", path, e).message);
    }
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return fail("права блокировки помощника: " + sysError("chmod", path, e).message);
    }
    return fd;
}

namespace {

// The first SIGINT or SIGTERM cancels the background work, waits for the tracked
// workers and ends the process with status 0. The engine is the service's and stays.
void startSignalTask(UserApp& app, sigset_t set) {
    std::thread([&app, set] {
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        app.backgroundContext.request_stop();
        app.backgroundWorkers.wait();
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
}

}  // namespace

int runUserHelper(const Flags& f) {
    // Blocked before any thread exists, so every thread inherits it and only the
    // signal task takes them; one arriving earlier waits for that task.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    auto cfg = loadConfig(f.defaults);
    if (!cfg) fatal("список каналов: " + cfg.error().message);

    // 1. State directory under the user's home folder.
    auto home = platform::homeDir(::getuid());
    if (!home) fatal(home.error().message);
    std::string stateDir = *home + "/Library/Application Support/Velor";
    // Only a folder made here gets 0755: the application may have made it
    // first, owner-only, and that mode stays.
    std::error_code ec;
    if (std::filesystem::create_directories(stateDir, ec)) ::chmod(stateDir.c_str(), 0755);

    // 2. One user helper per home folder; the lock lasts as long as the process.
    auto lock = acquireUserHelperLock(stateDir);
    if (!lock) fatal(lock.error().message);

    // 3-5. The central record, the journal and the engine secret.
    static UserApp app;
    app.setConfiguration(*cfg);
    app.enginePath = f.engine;
    app.stateDir = stateDir;
    {
        std::lock_guard lk(app.mu);
        app.autoFailover = true;
        app.tried.clear();
    }
    app.checks = std::make_shared<CheckLimiter>();
    std::string logDir = stateDir + "/logs";
    app.log = Journal::open(logDir, "helper");
    journalFolderSyncFailures(app.log);
    app.engineSecret = loadEngineSecret(stateDir);

    // 6. Journal tidy.
    std::thread([logDir] { keepTidy(logDir, std::stop_token{}); }).detach();

    // 7. What runs here, for the journal.
    event(app.log.get(), "info", "старт",
          {{"ядро", engineVersion("/Library/PrivilegedHelperTools/Velor/netcore")},
           {"macos", macOSVersion()},
           {"каналы", channelsBrief(*cfg)}});

    // 8. The remembered channel.
    int remembered = app.rememberedChannel();
    {
        std::lock_guard lk(app.mu);
        app.active = remembered;
    }

    // 9. The background context the tracked workers run under.
    app.backgroundSet = true;

    // 10. Account, diagnostics and update service, in this order. The
    // account hears of the tunnel's stops from the service's replies.
    app.onTunnelStopped = [] { centerTunnelStopped(app); };
    initCenter(app);
    initDiagnostics(app);
    initUpdates(app);

    // 11-12. The service's view and the network as it is now.
    syncFromDaemon(app);
    std::string mark = egressMark();
    {
        std::lock_guard lk(app.mu);
        app.netMark = mark;
    }

    // 13. Loops that end with the process.
    std::thread([] { trafficLoop(app, std::stop_token{}); }).detach();
    std::thread([] { watch(app, std::stop_token{}); }).detach();
    std::thread([] { foreignVPNLoop(app, std::stop_token{}); }).detach();

    // 14-15. The start-up connection.
    if (!f.restoreChannel.empty()) {
        auto index = migrationRestoreIndex(app, f.restoreChannel);
        Status st = index ? connectChannel(app, *index) : Status(index.error());
        if (!st) fatal(st.error().message);
    } else if (!restoreUpdateIntent(app)) {
        bool running;
        {
            std::lock_guard lk(app.mu);
            running = app.running;
        }
        if (app.autoconnectWanted() && !running) startAutoconnect(app);
    }

    // 16. Signals.
    startSignalTask(app, sigs);

    // 17-18. The control socket.
    std::string sock = stateDir + "/control.sock";
    auto listener = listenControl(sock);
    if (!listener) fatal("управление: " + listener.error().message);
    logLine("управление на " + sock);
    Status served = serveControl(app, listener->release());
    fatal(served ? std::string("управление: сервер остановлен") : served.error().message);
}

}  // namespace velor
