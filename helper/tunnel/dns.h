// System DNS redirection into the tunnel (system service).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace velor {

struct App;

class DNSRedirector {
public:
    explicit DNSRedirector(App& app);
    ~DNSRedirector();

    // Points the system's resolvers at the tunnel and starts watching for changes.
    Status start();
    // Removes every entry of ours and stops watching; safe to call at any time.
    void stop();
    bool active();

private:
    struct State;
    App& app_;
    std::mutex mu_;
    std::unique_ptr<State> st_;
};

}  // namespace velor
