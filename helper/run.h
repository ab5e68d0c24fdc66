#pragma once

namespace velor {

// The helper program: parses the flags and runs the mode they select.
int runHelper(int argc, char** argv);

}  // namespace velor
