// Simulated networks shared by the tests of the network readers and of the
// simulated tools, so that both sides read the same picture.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"
#include "sim/state.h"
#include "tests/support/simroot.h"

namespace velor::test {

// The pid of the engine that owns utun243 in tunnelledNetwork().
inline constexpr int kEnginePid = 4242;
// Where that engine runs from.
inline constexpr const char* kEnginePath = "/Applications/Velor.app/Contents/Resources/netcore";
// The pid of another VPN client that owns utun4 in tunnelledNetwork().
inline constexpr int kOtherVPNPid = 777;

// The default Mac (home Wi-Fi on en0, 192.168.1.10 behind 192.168.1.1) while
// connected: the engine's tun utun243 (172.19.5.1/30) carries both halves of
// the address space, the system DNS points at 203.0.113.53, and another VPN
// client on utun4 (10.8.0.2) has split DNS for corp.example at 10.0.0.53,
// mirrored by the redirection.
sim::State tunnelledNetwork();

// Runs the tools installed under a simulated root as processes of their own,
// by their path under that root. For test processes whose platform root is
// the machine's "/" (runTool resolves the path once more through it).
std::function<Result<platform::ToolOutput>(const platform::ToolRun&)> toolsOf(const SimRoot& root);

// Runs one tool installed under a simulated root, by its path under that root,
// with its standard error merged into the output; as toolsOf, for test
// processes whose platform root is the machine's "/".
Result<platform::ToolOutput> runToolIn(const SimRoot& root, const std::string& tool, std::vector<std::string> args,
                                       const std::string& input = "");

}  // namespace velor::test
