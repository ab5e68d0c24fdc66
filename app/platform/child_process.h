// Starting the user helper as a child of the application, behind a port.
//
// The child inherits the application's environment, working folder and
// standard input, output and error, and nothing else of its descriptors (a
// lock or socket of the application held open by the child would outlive
// the application). Nobody waits for it: it is ended once, at quit.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velor::app {

class ChildProcess {
public:
    virtual ~ChildProcess() = default;  // neither signals nor waits
    // Whether the process was started at all.
    virtual bool started() const = 0;
    virtual pid_t pid() const = 0;  // -1 when not started
    // Sends SIGTERM, only to this very process (never to a later process that
    // got its id); nothing when it was not started.
    virtual void terminate() = 0;
};

class ChildLauncher {
public:
    virtual ~ChildLauncher() = default;
    // Starts executable with these arguments (after the program name, which
    // is the executable's path). A process that could not start is returned
    // too, with started() false.
    virtual std::unique_ptr<ChildProcess> start(const std::string& executable, const std::vector<std::string>& args) = 0;
};

// Spawned (platform/spawn.h), with a process descriptor kept for the signal.
class SpawnLauncher : public ChildLauncher {
public:
    std::unique_ptr<ChildProcess> start(const std::string& executable, const std::vector<std::string>& args) override;
};

}  // namespace velor::app
