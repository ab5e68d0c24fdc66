// The packet-filter guard of strict protection (system service).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct App;
struct ServiceApp;

struct GuardStatus {
    bool enabled = false;  // strict protection is switched on
    bool inForce = false;  // the rules are loaded and the packet filter holds them
};

// Runs pfctl with the input on standard input and answers its output (standard
// output and standard error together); failures read "PF: <reason>".
using PfRunner = std::function<Result<std::string>(const std::string& input, const std::vector<std::string>& args)>;

// /sbin/pfctl through the platform's tool runner.
Result<std::string> pfCommand(const std::string& input, const std::vector<std::string>& args);

// The output of /usr/sbin/netstat -anv, trimmed; empty when it cannot run.
std::string protectionOwnerSnapshot();

class Guard {
public:
    // protection.json in the service's state folder, pfctl through pfCommand.
    explicit Guard(App& app);
    // owners: what protectionOwnerSnapshot reads, for tests on a simulated Mac of their own.
    Guard(App& app, std::string statePath, PfRunner run, std::function<std::string()> owners = protectionOwnerSnapshot);
    ~Guard();

    GuardStatus status();
    Status enable(const std::vector<Channel>& channels);
    Status arm(const std::vector<Channel>& channels);
    Status allowOwnedTunnel(int pid, const std::vector<Channel>& channels, const std::string& owners);
    Status blockTunnel();
    Status release(bool disable);
    Status restore();
    Status protectedInterfaceAvailable();
    Result<std::vector<Channel>> protectionChannels();
    // The netstat -anv snapshot the engine's ownership of utun243 is judged by.
    std::string ownerSnapshot();

private:
    struct State;
    Status loadRules(const std::string& rules, bool flush);
    Status hook();
    Status persist();
    void restoreClosed(const std::string& why);

    App& app_;
    std::mutex mu_;
    std::unique_ptr<State> st_;
};

// The guard's status, or (false, false) while the service has no guard.
GuardStatus guardStatus(const ServiceApp& app);

}  // namespace velor
