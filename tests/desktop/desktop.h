// A desktop of the tests' own: an X server (Xvfb) on a display found free at
// run time and a window manager (openbox) on it, so that the application's
// windows are stacked, decorated and restricted as a person sees them. The
// program's main starts it before the QApplication; tests skip, saying why,
// when a program it needs is missing, and fail when it did not come up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velor::test {

// Empty unless a program the desktop needs is missing: why the tests cannot run.
const std::string& desktopMissing();
// Empty unless the programs are there and the desktop did not come up: what
// went wrong, their own words included. The tests fail with it.
const std::string& desktopFault();

// Runs a program of this machine (by name, from the usual folders) with args
// for at most five seconds: its exit status (-1 after a signal) and its
// standard output (bounded), or nothing when it is missing or did not end.
struct ToolRun {
    int status = -1;
    std::string out;
};
std::optional<ToolRun> runTool(const char* name, const std::vector<std::string>& args);

// What xprop says, read from its output (one query, one bounded run).
std::string xprop(const std::vector<std::string>& args);

// The window ids of a WINDOW property, in order (_NET_CLIENT_LIST_STACKING
// of the root window, WM_TRANSIENT_FOR of a window).
std::vector<unsigned long> windowList(const std::string& xpropOutput);

}  // namespace velor::test
