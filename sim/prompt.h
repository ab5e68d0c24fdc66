// The administrator prompt of the simulated Mac.
//
// The user helper runs as the user, and no set-user-id file may exist on this
// machine, so the osascript stand-in cannot run anything as root itself. A small
// root broker, started by the test (macsim prompt-broker), listens on a socket
// under the root and runs approved commands. Both check the simulated answer
// (State::Prompt): osascript to answer a cancel or a failure at once, the
// broker again, so that talking to its socket directly never skips the prompt.
// The broker also takes a command only from root or the console's owner, in
// whose session the prompt would show.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace velor::sim {

// <root>/.macsim/prompt.sock
std::string promptSocketPath(const std::string& root);

// What an approved command did, or why nothing ran (error, in osascript's words).
struct PromptRun {
    int status = 0;
    std::string out, err;
    std::string error;
};

// Serves prompts for root until SIGINT or SIGTERM; the exit status. Commands
// run as root through <root>/bin/sh -c, with the Mac's search path (the root's
// folders first, then this machine's), the root's setting in the environment,
// in a session of their own, for at most commandLimit.
int runPromptBroker(const std::string& root, std::ostream& err,
                    std::chrono::milliseconds commandLimit = std::chrono::minutes(10));

// The client side: one command to the broker of root.
PromptRun askPromptBroker(const std::string& root, const std::string& command);

}  // namespace velor::sim
