// The golden documents of the tunnel tests, under tests/tunnel/golden.
#pragma once

#include <string>

#include "tests/support/golden.h"

namespace velor::test {

inline void expectGolden(const std::string& name, const std::string& actual) {
    expectGoldenFile("tests/tunnel/golden/" + name, actual);
}

}  // namespace velor::test
