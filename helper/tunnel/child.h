// Long-lived child processes of the service: the engine and the scutil watcher.
// Short tool runs go through the platform's runTool instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace velor {

struct ChildSpec {
    std::string path;               // the executable as it lies on this machine
    std::vector<std::string> args;  // after the program name
    bool pipeInput = false;         // keep a pipe to its standard input
    bool pipeOutput = false;        // read its standard output (and error, when mergeError)
    bool mergeError = false;
};

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input, or -1
    int out = -1;  // read end of its output, or -1
};

// Starts the child with every other descriptor closed, in a process group of
// its own and tied to this process, so that it never outlives it
// (platform::launchChild); "fork/exec <path>: <reason>".
Result<Child> spawnChild(const ChildSpec& spec);

// Waits for the child and answers its wait status (retrying on EINTR).
int waitChild(pid_t pid);

// Reads one line (without its newline) of at most limit bytes; false at the end.
// Longer lines are cut into pieces of limit bytes.
class LineReader {
public:
    LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}
    bool next(std::string& line);

private:
    int fd_;
    size_t limit_;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace velor
