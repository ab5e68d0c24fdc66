// Byte-for-byte comparison with documents kept under tests/<folder>/golden.
//
// To rewrite them deliberately after an intended change of a format, run the
// tests with VELOR_REWRITE_GOLDEN=1 in the environment: each golden test then
// writes its file and reports itself skipped. Review the diff before
// committing; without the variable nothing is ever written.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/paths.h"

namespace velor::test {

inline std::string goldenPathIn(const std::string& folder, const std::string& name) {
    return sourceDir() + "/tests/" + folder + "/golden/" + name;
}

inline void expectGoldenIn(const std::string& folder, const std::string& name, const std::string& actual) {
    const std::string path = goldenPathIn(folder, name);
    if (const char* v = std::getenv("VELOR_REWRITE_GOLDEN"); v && *v && std::string(v) != "0") {
        writeFile(path, actual);
        GTEST_SKIP() << "rewrote " << path;
    }
    const std::string want = readFile(path);
    ASSERT_FALSE(want.empty()) << "no golden document at " << path;
    EXPECT_EQ(actual, want) << "differs from " << path;
}

}  // namespace velor::test
