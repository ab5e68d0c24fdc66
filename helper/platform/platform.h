// The one seam between helper and the operating system it manages.
//
// helper runs the system's tools by absolute path and parses their text, reads
// peer credentials of Unix sockets, the owner of /dev/console and users' home
// folders, and keeps its files under fixed absolute paths. All of that goes
// through here. On a Mac the root is "/" and the tools are the system's own; on
// other machines the stand-in takes its root from VELOR_SIM_ROOT and the tools
// are the simulated ones that `macsim install-root` lays out under that root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velor::platform {

// Where a fixed absolute path of the system lives on this machine
// ("/var/run/velor.sock" -> "<root>/var/run/velor.sock"). Paths that are not
// absolute come back unchanged.
std::string hostPath(std::string_view fixedPath);

// The root every fixed path resolves under ("/" on a Mac).
const std::string& root();

struct ToolRun {
    std::string path;                // the tool's fixed absolute path, e.g. "/usr/sbin/scutil"
    std::vector<std::string> args;   // arguments after the program name
    std::optional<std::string> input;  // standard input; closed at once when absent
    std::chrono::milliseconds limit{std::chrono::seconds(10)};  // the run is killed past this
};

struct ToolOutput {
    int status = -1;       // exit status; -1 when ended by a signal
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs a tool and waits for it. An error when it cannot be started
// ("fork/exec <path>: <reason>") or ran past its limit ("<path>: i/o timeout",
// after the tool was killed and reaped). A non-zero exit is not an error here:
// callers judge the status and the output themselves.
Result<ToolOutput> runTool(const ToolRun& run);

// The user id of the process at the other end of a connected Unix socket.
Result<uid_t> peerUID(int fd);

// The user who owns the console (the owner of /dev/console); 0 when nobody is logged in.
Result<uid_t> consoleOwner();

// A user's home folder.
Result<std::string> homeDir(uid_t uid);

}  // namespace velor::platform
