#include "common/proclog.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/timefmt.h"

namespace velor {

void logLine(const std::string& message) {
    std::string line = processLogPrefix(now()) + message;
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write per line so that lines from several threads never interleave.
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

void fatal(const std::string& message) {
    logLine(message);
    // Detached threads may still be using static objects (the user helper's
    // App, its loops): exit-time destructors would tear those down under them.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace velor
