/*
 * Ignores SIGPIPE process-wide, setting it once however many threads ask.
 */
#include "common/pipes.h"

#include <csignal>
#include <mutex>

namespace velor {

void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace velor
