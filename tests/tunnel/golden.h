// The tunnel's golden documents, under tests/tunnel/golden (see tests/support/golden.h).
#pragma once

#include "tests/support/golden.h"

namespace velor::test {

inline std::string goldenPath(const std::string& name) { return goldenPathIn("tunnel", name); }
inline void expectGolden(const std::string& name, const std::string& actual) { expectGoldenIn("tunnel", name, actual); }

}  // namespace velor::test
