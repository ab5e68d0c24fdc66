// Reading a whole file into memory, with an upper bound for files that come
// from outside the process.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "common/result.h"

namespace velor {

// The file's bytes. Errors in the form of sysError ("open <path>: ...") with
// the errno as code; a file of more than maxBytes fails with EFBIG, after
// reading at most one buffer past the bound.
Result<std::string> readFileUpTo(const std::string& path, size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace velor
