// Small services of the Mac's desktop the application model uses, behind
// ports: showing a file in the file manager, a line in the system log, and
// the computer's name. The stand-ins of this machine record what is shown in
// the simulated home (sim_home.h), write the log line to standard error, and
// ask the simulated Mac for the name.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace velor::app {

class RevealPort {
public:
    virtual ~RevealPort() = default;
    // Opens a file-manager window with the file at path selected.
    virtual void reveal(const std::string& path) = 0;
};

class SystemLogPort {
public:
    virtual ~SystemLogPort() = default;
    // One line of plain text for the system log.
    virtual void line(const std::string& text) = 0;
};

class HostNamePort {
public:
    virtual ~HostNamePort() = default;
    // The computer's name as the user sees it; "Mac" when the system gives none.
    virtual std::string name() = 0;
};

// Appends one JSON line {"path": ...} to "<home>/.macsim/revealed.jsonl".
class SimReveal : public RevealPort {
public:
    void reveal(const std::string& path) override;
    // Every path revealed so far, in order; for tests and the demo.
    static Result<std::vector<std::string>> revealed();
};

// The line, with its control characters escaped, on standard error.
class StderrSystemLog : public SystemLogPort {
public:
    void line(const std::string& text) override;
};

// The simulated Mac's computer name (scutil --get ComputerName), else this
// machine's host name, else "Mac".
class SimHostName : public HostNamePort {
public:
    std::string name() override;
};

}  // namespace velor::app
