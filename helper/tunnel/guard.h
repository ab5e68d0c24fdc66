// The packet-filter guard of strict protection (system service).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct App;

struct GuardStatus {
    bool enabled = false;  // strict protection is switched on
    bool inForce = false;  // the rules are loaded and the packet filter holds them
};

class Guard {
public:
    explicit Guard(App& app);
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

private:
    struct State;
    App& app_;
    std::mutex mu_;
    std::unique_ptr<State> st_;
};

// The guard's status, or (false, false) where the role has no guard.
GuardStatus guardStatus(const App& app);

}  // namespace velor
