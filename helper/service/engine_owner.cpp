#include "helper/service/engine_owner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "helper/app.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/child.h"
#include "helper/tunnel/dns.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/engine_config.h"
#include "helper/tunnel/guard.h"
#include "helper/tunnel/netenv.h"

namespace velor {

struct EngineProcess::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool reaped = false;
    bool done = false;
    std::stop_source finishedSignal;
    std::thread output;   // copies the engine's output into the tail
    std::thread watcher;  // waits for the exit and retires the process
};

EngineProcess::EngineProcess() : impl_(std::make_unique<Impl>()) {}

EngineProcess::~EngineProcess() {
    if (impl_->output.joinable()) impl_->output.join();
    if (impl_->watcher.joinable()) {
        // The watcher holds the last reference when it ends on its own.
        if (impl_->watcher.get_id() == std::this_thread::get_id()) impl_->watcher.detach();
        else impl_->watcher.join();
    }
}

void EngineProcess::signal(int sig) {
    std::lock_guard lk(impl_->mu);
    // The engine leads a group of its own: whatever it started gets the signal too.
    if (!impl_->reaped && pid_ > 0) ::kill(-pid_, sig);
}

bool EngineProcess::exited() {
    std::lock_guard lk(impl_->mu);
    if (impl_->reaped || pid_ <= 0) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

bool EngineProcess::finished() {
    std::lock_guard lk(impl_->mu);
    return impl_->done;
}

bool EngineProcess::waitFinished(std::chrono::milliseconds limit) {
    (void)sleepFor(limit, impl_->finishedSignal.get_token());
    return finished();
}

void EngineProcess::waitFinished() {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->done; });
}

EngineLimits& engineLimits() {
    static EngineLimits limits;
    return limits;
}

std::string exitText(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? "0" : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
    return "exit status " + std::to_string(status);
}

namespace {

std::shared_ptr<const Config> configuration(const App& app) {
    std::shared_lock lk(app.cfgMu);
    return app.cfg;
}

std::string channelID(const Config& cfg, int index) {
    if (index < 0 || static_cast<size_t>(index) >= cfg.Channels.size()) return "нет";
    return cfg.Channels[static_cast<size_t>(index)].ID;
}

template <class D>
long long wholeSeconds(D d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Switches the running engine's selector "net" to the channel at index.
Status putSelection(const Config& cfg, int index, const std::string& secret, const engineHolder& engine) {
    nlohmann::json body{{"name", channelTag(index)}};
    auto status = engineAPI("PUT", static_cast<int>(cfg.TrafficPort), "/proxies/net", body.dump(), secret, engine,
                            engineLimits().api);
    if (!status) return fail(status.error());
    if (*status != 204) return fail("ядро не переключило канал: код " + std::to_string(*status));
    return {};
}

void watchEngine(ServiceApp& app, std::shared_ptr<EngineProcess> process, std::string channel,
                 std::shared_ptr<Notify> done) {
    auto& impl = process->impl();
    // Wait for the exit without reaping, so that a signal sent meanwhile still
    // reaches this process and never a new one with the same id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(process->pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status;
    {
        std::lock_guard lk(impl.mu);
        // Nothing of the engine outlives it; its group id cannot be taken by
        // another process while the exited leader is not yet reaped.
        ::kill(-process->pid(), SIGKILL);
        status = waitChild(process->pid());
        impl.reaped = true;
    }
    if (impl.output.joinable()) impl.output.join();

    bool commanded;
    {
        std::lock_guard lk(app.mu);
        commanded = app.stopping == process;
    }
    event(app.log.get(), commanded ? "info" : "error", "ядро_завершилось",
          {{"канал", channel},
           {"pid", process->pid()},
           {"итог", exitText(status)},
           {"проработало_с", wholeSeconds(steadyNow() - process->started())},
           {"по_команде", commanded}});
    if (!commanded) dump(app.engineLog.get(), "ядро завершилось не по команде");
    if (auto st = retireEngine(app, process); !st)
        event(app.log.get(), "error", "защита_PF_не_обновлена", {{"ошибка", st.error()}});

    {
        std::lock_guard lk(impl.mu);
        impl.done = true;
    }
    impl.cv.notify_all();
    impl.finishedSignal.request_stop();
    done->notify();
}

// Stores the route of the channel an admitted engine now carries. The engine
// runs whatever happens here, so a failure is journalled rather than turned into
// a failed start or switch; the store itself removes the stale route.
void storeSelectedRoute(ServiceApp& app) {
    auto& save = centerLink().saveSelectedCenterRoute;
    if (!save) return;
    if (auto st = save(app); !st) event(app.log.get(), "error", "маршрут_не_сохранён", {{"ошибка", st.error()}});
}

}  // namespace

Result<std::shared_ptr<EngineProcess>> spawnEngine(ServiceApp& app, const std::string& path,
                                                   const std::string& config) {
    auto child = spawnEngineChild(path, config);
    if (!child) return fail(child.error());
    auto process = std::make_shared<EngineProcess>();
    process->pid_ = child->pid;
    process->started_ = steadyNow();
    int fd = child->out;
    std::shared_ptr<EngineTail> tail = app.engineLog;
    process->impl().output = std::thread([fd, tail] {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (tail) tail->write(std::string_view(buf, static_cast<size_t>(n)));
        }
        ::close(fd);
    });
    return process;
}

Status admitEngine(ServiceApp& app, const std::shared_ptr<EngineProcess>& process, int index,
                   const std::function<Status()>& allow) {
    std::lock_guard life(app.engineLifecycleMu);
    {
        std::lock_guard lk(app.mu);
        if (app.cmd != process) return fail("сетевой модуль завершился до готовности");
    }
    // Whatever answered on the engine's port, an engine that has exited is not admitted.
    if (process->exited()) return fail("сетевой модуль завершился до готовности");
    if (allow) {
        if (auto st = allow(); !st) return st;
    }
    if (app.dns) (void)app.dns->start();
    std::lock_guard lk(app.mu);
    app.running = true;
    app.active = index;
    return {};
}

Status retireEngine(ServiceApp& app, const std::shared_ptr<EngineProcess>& process) {
    std::lock_guard life(app.engineLifecycleMu);
    {
        std::lock_guard lk(app.mu);
        if (app.cmd != process) return {};
        app.cmd = nullptr;
        app.running = false;
    }
    Status st;
    if (app.guard) st = app.guard->blockTunnel();
    if (app.dns) app.dns->stop();
    return st;
}

void stopEngine(ServiceApp& app) {
    std::shared_ptr<EngineProcess> process;
    std::string dir;
    {
        std::lock_guard life(app.engineLifecycleMu);
        // The tunnel is closed and DNS given back before the engine is signalled.
        if (app.guard) {
            if (auto st = app.guard->blockTunnel(); !st)
                event(app.log.get(), "error", "защита_PF_не_обновлена", {{"ошибка", st.error()}});
        }
        if (app.dns) app.dns->stop();
        std::lock_guard lk(app.mu);
        process = std::exchange(app.cmd, nullptr);
        dir = std::exchange(app.workDir, std::string());
        app.engineDone = nullptr;
        app.stopping = process;
        app.running = false;
    }
    if (process) {
        event(app.log.get(), "info", "ядро_остановка", {{"pid", process->pid()}});
        process->signal(SIGTERM);
        if (!process->waitFinished(engineLimits().terminate)) {
            event(app.log.get(), "warn", "ядро_не_остановилось_убиваю", {{"pid", process->pid()}});
            process->signal(SIGKILL);
            process->waitFinished();
        }
        event(app.log.get(), "info", "сеть_после_остановки", {{"сеть", oneLine(networkSnapshot())}});
    }
    if (!dir.empty()) removeTree(dir);
}

Status startEngine(ServiceApp& app, const EngineStart& start) {
    stopEngine(app);

    const int index = start.index;
    const std::string& document = start.document;

    auto cfg = configuration(app);
    if (index < 0 || static_cast<size_t>(index) >= cfg->Channels.size()) return fail("канал не найден");
    auto parsed = readJSON(document);
    if (!parsed) return fail("конфиг канала повреждён");
    const std::string channel = cfg->Channels[static_cast<size_t>(index)].ID;

    bool strict = false;
    if (app.guard && app.guard->status().enabled) {
        if (auto st = app.guard->protectedInterfaceAvailable(); !st) return st;
        auto channels = app.guard->protectionChannels();
        if (!channels) return fail(channels.error());
        if (auto st = app.guard->arm(*channels); !st) return st;
        strict = true;
    }

    app.engineSecret = start.secret;

    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "velorXXXXXX").string();
    if (ec) tmpl = "/tmp/velorXXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail(lastSysError("mkdtemp", tmpl));
    const std::string dir = tmpl;
    const std::string session = dir + "/session.json";
    if (auto st = writeEngineDocument(session, document); !st) {
        removeTree(dir);
        return st;
    }

    event(app.log.get(), "info", "ядро_запуск", {{"канал", channel}, {"сеть", oneLine(networkSnapshot())}});
    // -engine names a path of this machine, used as given.
    auto process = spawnEngine(app, app.enginePath, session);
    if (!process) {
        event(app.log.get(), "error", "ядро_не_стартовало", {{"канал", channel}, {"ошибка", process.error()}});
        removeTree(dir);
        return fail(process.error());
    }
    auto proc = *process;
    auto done = std::make_shared<Notify>();
    {
        std::lock_guard lk(app.mu);
        app.cmd = proc;
        app.workDir = dir;
        app.engineDone = done;
    }
    proc->impl().watcher = std::thread(watchEngine, std::ref(app), proc, channel, done);

    // Every fixed port the document has the engine open must be its own
    // before its secret goes to any; a program that holds one of them fails
    // the start at once.
    const std::vector<int> ports = engineLoopbackPorts(*parsed, static_cast<int>(cfg->EnginePort));
    if (auto st = waitEnginePorts(ports, ownEngine(proc->pid()), engineLimits().ready); !st) {
        event(app.log.get(), "error", "ядро_не_поднялось", {{"канал", channel}, {"за_мс", steadyNow() - proc->started()}});
        dump(app.engineLog.get(), "ядро не поднялось");
        stopEngine(app);
        return st;
    }

    std::function<Status()> allow;
    if (strict) {
        allow = [&app, proc]() -> Status {
            std::string owners = app.guard->ownerSnapshot();
            auto channels = app.guard->protectionChannels();
            if (!channels) return fail(channels.error());
            return app.guard->allowOwnedTunnel(proc->pid(), *channels, owners);
        };
    }
    if (auto st = admitEngine(app, proc, index, allow); !st) {
        stopEngine(app);
        return st;
    }
    // The engine restores the choice kept in its cache file over the document's
    // default, so the active channel is chosen outright; an engine that cannot
    // be told would run on a channel other than the one status names.
    if (auto st = putSelection(*cfg, index, start.secret, ownEngine(proc->pid())); !st) {
        stopEngine(app);
        return st;
    }
    event(app.log.get(), "info", "ядро_готово",
          {{"канал", channel}, {"pid", proc->pid()}, {"за_мс", steadyNow() - proc->started()}});

    app.rememberChannel(index);
    storeSelectedRoute(app);
    return {};
}

Status selectChannel(ServiceApp& app, int index) {
    std::shared_ptr<EngineProcess> process;
    {
        std::lock_guard lk(app.mu);
        if (!app.running || !app.cmd) return fail("ядро не запущено");
        process = app.cmd;
    }
    auto cfg = configuration(app);
    if (index < 0 || static_cast<size_t>(index) >= cfg->Channels.size()) return fail("канал не найден");
    if (auto st = putSelection(*cfg, index, app.engineSecret, ownEngine(process->pid())); !st) return st;
    int old;
    {
        std::lock_guard lk(app.mu);
        old = app.active;
        app.active = index;
    }
    storeSelectedRoute(app);
    event(app.log.get(), "info", "канал_переключён_в_ядре", {{"с", channelID(*cfg, old)}, {"на", channelID(*cfg, index)}});
    return {};
}

}  // namespace velor
