// The system service's engine: the one process it runs, started, switched
// and stopped on the command socket's orders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/result.h"

namespace velor {

struct ServiceApp;

// What a start brings up: the channel at index, with the engine document built
// for it, whose entries and local API take secret.
struct EngineStart {
    int index = -1;
    std::string secret;
    std::string document;
};

Status startEngine(ServiceApp& app, const EngineStart& start);
void stopEngine(ServiceApp& app);
Status selectChannel(ServiceApp& app, int index);

// The text of a wait status: "0", "exit status N" or "signal: <name>".
std::string exitText(int waitStatus);

// The limits of the engine's life, replaceable by tests.
struct EngineLimits {
    std::chrono::milliseconds ready{8000};      // for EnginePort to open
    std::chrono::milliseconds terminate{10000};  // between SIGTERM and SIGKILL
    std::chrono::milliseconds api{5000};        // one local API exchange
};
EngineLimits& engineLimits();

// A running engine child. Its output goes to the engine tail; one watcher
// waits for it, retires it and then marks it finished.
class EngineProcess {
public:
    EngineProcess();
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    MonoTime started() const { return started_; }
    // Sends sig to the engine's process group unless the engine has already been waited for.
    void signal(int sig);
    // True once the process has exited, whether or not it has been waited for.
    bool exited();
    // True once the watcher is done with the process (it has exited and been retired).
    bool finished();
    // Waits for finished() up to limit on the process clock; false when the limit passed.
    bool waitFinished(std::chrono::milliseconds limit);
    void waitFinished();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    friend Result<std::shared_ptr<EngineProcess>> spawnEngine(ServiceApp&, const std::string&, const std::string&);
    pid_t pid_ = -1;
    MonoTime started_{};
    std::unique_ptr<Impl> impl_;
};

// Starts path "run" "-c" config with the output going to the engine tail.
Result<std::shared_ptr<EngineProcess>> spawnEngine(ServiceApp& app, const std::string& path, const std::string& config);

// Internal steps of a start, open for tests of their order.
Status admitEngine(ServiceApp& app, const std::shared_ptr<EngineProcess>& process, int index,
                   const std::function<Status()>& allow);
Status retireEngine(ServiceApp& app, const std::shared_ptr<EngineProcess>& process);

}  // namespace velor
