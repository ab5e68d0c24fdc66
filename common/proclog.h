// The process log: fatal messages and a few start-up lines on standard error,
// each prefixed with the local date and time ("2026/12/16 06:05:04 ").
#pragma once

#include <string>

namespace velor {

void logLine(const std::string& message);
// Writes the message and exits with status 1, without exit-time destructors.
[[noreturn]] void fatal(const std::string& message);

}  // namespace velor
