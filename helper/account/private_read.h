// Reading the system service's private files (device credentials, route caches,
// its stored server list): opened without following links or blocking on a
// FIFO, and taken only when the file is a regular one, exactly mode 0600, owned
// by the service's effective user and no larger than its limit. Anything else
// is refused without being read or repaired.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace velor {

struct PrivateFileRead {
    enum class Outcome {
        read,        // data holds the whole file
        missing,     // there is no such file
        openFailed,  // another open error (a link in the file's place, say)
        refused,     // type, mode, owner or size are not as required
        readFailed,  // reading failed
    };
    Outcome outcome = Outcome::missing;
    std::string data;
    // Unless read: the system's error ("open PATH: no such file or directory"),
    // or the caller's refusal text.
    Error error;
    bool ok() const { return outcome == Outcome::read; }
};

PrivateFileRead readPrivateFile(const std::string& path, size_t limit, const std::string& refusal);

}  // namespace velor
