// Reading files into memory, whole or up to a bound for files that come from
// outside the process.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace velor {

// The whole content of a file; the open or read error ("open PATH: no such
// file or directory"), with the errno as code.
Result<std::string> readWholeFile(const std::string& path);
// At most limit bytes from the start of a file, errors as readWholeFile's
// (ask for one byte past a bound to tell a file that exceeds it). Opened
// without blocking, so a FIFO in place of the file does not hold the caller.
Result<std::string> readFileUpTo(const std::string& path, size_t limit);

}  // namespace velor
