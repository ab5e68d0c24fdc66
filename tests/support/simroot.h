// A simulated Mac for tests: a temporary folder laid out by macsim, with
// short-cuts to its state, its console and its users.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/state.h"
#include "tests/support/paths.h"

namespace velor::test {

class SimRoot {
public:
    SimRoot();  // throws std::runtime_error when the root cannot be laid out
    const std::string& path() const { return dir_.path(); }
    // A fixed path of the simulated Mac as a path of this machine.
    std::string host(const std::string& fixedPath) const { return path() + fixedPath; }

    // Test failures (not exceptions) when the state cannot be read or written.
    sim::State state() const;
    void modify(const std::function<void(sim::State&)>& change) const;
    std::vector<sim::ToolCall> calls() const;

    // The default state, nobody at the console (when run as root), an empty
    // call log, the tools and folders laid out again.
    void reset() const;
    void setConsole(uid_t uid) const;
    void addUser(uid_t uid, const std::string& name = "", const std::string& home = "") const;

    // Writes an executable shell script at a fixed path under the root, in
    // place of whatever was there (a simulated tool's link included).
    void writeScript(const std::string& fixedPath, const std::string& body) const;

private:
    TempDir dir_;
};

// The simulated root of the whole test process: VELOR_SIM_ROOT names it, so
// everything that goes through the platform lands in it. It must be asked
// for before anything reads the platform's root; when the root was read
// already and is another one, the process stops rather than let tests act on
// the real system.
const SimRoot& processSimRoot();

}  // namespace velor::test
