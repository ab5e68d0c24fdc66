// The stand-ins of this machine for the desktop's services: what is shown in
// the file manager is recorded in the simulated home (sim_home.h), and the
// computer's name comes from the simulated Mac.
#pragma once

#include <string>
#include <vector>

#include "app/platform/desktop.h"
#include "common/result.h"

namespace velor::app {

// Appends one JSON line {"path": ...} to "<home>/.macsim/revealed.jsonl".
class SimReveal : public RevealPort {
public:
    void reveal(const std::string& path) override;
    // Every path revealed so far, in order; for tests and the demo.
    static Result<std::vector<std::string>> revealed();
};

// The simulated Mac's computer name (scutil --get ComputerName), else this
// machine's host name, else "Mac".
class SimHostName : public HostNamePort {
public:
    std::string name() override;
};

}  // namespace velor::app
