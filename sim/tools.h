// The simulated system tools. Every tool is macsim itself, installed under a
// simulated root at the tool's macOS path; it knows which tool it is from the
// name it was run under and finds its root from where it is installed.
//
// To add a tool: write its entry function (int name(ToolContext&)) in a file
// of its own and add one line for it to the table in tools.cpp. install-root
// installs every tool of the table.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/state.h"

namespace velor::sim {

struct ToolContext {
    std::string root;               // the simulated root
    std::string tool;               // the tool's fixed path
    std::vector<std::string> args;  // arguments after the program name
    State state;                    // the state as it was when the tool started
    std::istream& in;
    std::ostream& out;
    std::ostream& err;

    // Reads the whole standard input once; the call log keeps it.
    const std::string& readInput();
    std::optional<std::string> input;
};

using ToolMain = int (*)(ToolContext&);

struct ToolEntry {
    const char* path;  // fixed path on the Mac
    ToolMain main;

    std::string_view name() const;  // the last part of path
};

// Every simulated tool.
const std::vector<ToolEntry>& tools();
// A tool by its fixed path or by its name.
const ToolEntry* findTool(std::string_view pathOrName);

// Runs a tool against a root: answers from a matching override of the state
// or from the tool's entry, and appends the run to the call log. Returns the
// exit status.
int runSimTool(const ToolEntry& tool, const std::string& root, const std::vector<std::string>& args,
               std::istream& in, std::ostream& out, std::ostream& err);

// The root of an installed program: its executed path with the program's
// fixed path taken off the end ("/tmp/r/usr/bin/sw_vers" -> "/tmp/r"). Empty
// when the path does not end in the fixed path, or is the fixed path itself:
// the machine's own "/" is never taken for a simulated root.
std::string rootOfInstalled(const std::string& executedPath, std::string_view fixedPath);

// A process's file under /proc, up to 1 MiB. The process may end while it is
// read (the read then fails with ESRCH): what was read so far stands, "" when
// nothing could be.
std::string readProcFile(const std::string& path);

// When a live process started (clock ticks since boot, /proc/<pid>/stat), so
// that a recorded process is told from a later one with the same id; 0 when
// there is no such process or it has ended (a zombie counts as ended).
uint64_t processStart(int pid);

// Entry functions of the tools.
int swVersMain(ToolContext& ctx);
int scutilMain(ToolContext& ctx);
int pfctlMain(ToolContext& ctx);
int netstatMain(ToolContext& ctx);
int launchctlMain(ToolContext& ctx);
int osascriptMain(ToolContext& ctx);
int codesignMain(ToolContext& ctx);
int chownMain(ToolContext& ctx);
int shasumMain(ToolContext& ctx);
int ioregMain(ToolContext& ctx);
int statMain(ToolContext& ctx);
int openMain(ToolContext& ctx);
int pgrepMain(ToolContext& ctx);
int sudoMain(ToolContext& ctx);
// launchctl asuser <uid> <command>... (args as launchctl got them).
int launchctlAsUser(ToolContext& ctx);
// osascript's tell application id "<id>" to quit: ends the processes open
// started for that application.
int quitApplication(ToolContext& ctx, const std::string& bundleID);

}  // namespace velor::sim
