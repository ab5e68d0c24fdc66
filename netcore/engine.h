// The engine as a program: the command line, start-up and the run until signalled.
#pragma once

#include <string>
#include <vector>

namespace velor::netcore {

// "netcore 0.1.7", with the test-relay notice when that mode is on.
std::string versionLine(bool testRelay);

// The whole command line of the executable; returns the exit status.
int engineMain(const std::vector<std::string>& args);

}  // namespace velor::netcore
