// The engine process and its local API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

struct App;

// System service.
Status startEngine(App& app, int index, const std::string& document);
void stopEngine(App& app);
Status selectChannel(App& app, int index);

// User helper.
Status switchChannel(App& app, int index);
std::string loadEngineSecret(const std::string& folder);

// What the service accepts as an engine secret: 48 to 128 hexadecimal digits.
bool acceptableEngineSecret(std::string_view secret);

// The document's "experimental" "clash_api" "secret"; empty when missing.
std::string secretFromConfig(const std::string& document);

// Newlines become " ;", runs of white space one blank, the ends trimmed.
std::string oneLine(std::string_view text);

// Dials 127.0.0.1:port until it answers or limit has passed: "канал не поднялся".
Status waitPort(int port, std::chrono::milliseconds limit);

// The text of a wait status: "0", "exit status N" or "signal: <name>".
std::string exitText(int waitStatus);

// The limits of the engine's life, replaceable by tests.
struct EngineLimits {
    std::chrono::milliseconds ready{8000};      // for EnginePort to open
    std::chrono::milliseconds terminate{10000};  // between SIGTERM and SIGKILL
    std::chrono::milliseconds api{5000};        // one local API exchange
};
EngineLimits& engineLimits();

// A running engine child. Its output goes to the engine tail.
class EngineProcess {
public:
    ~EngineProcess();
    pid_t pid() const { return pid_; }
    // Blocks until the process has exited and returns its wait status.
    int wait();
    bool exited();
    void signal(int sig);

    struct Impl;

private:
    friend Result<std::shared_ptr<EngineProcess>> spawnEngine(App&, const std::string&, const std::string&);
    EngineProcess() = default;
    pid_t pid_ = -1;
    std::unique_ptr<Impl> impl_;
};

// Starts path "run" "-c" config with the output going to the engine tail.
Result<std::shared_ptr<EngineProcess>> spawnEngine(App& app, const std::string& path, const std::string& config);

}  // namespace velor
