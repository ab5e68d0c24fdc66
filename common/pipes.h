#pragma once

namespace velor {

// Makes writes to a closed socket or pipe fail with EPIPE instead of raising
// SIGPIPE, which would end the whole process. Idempotent and thread-safe.
void ignoreBrokenPipes();

}  // namespace velor
