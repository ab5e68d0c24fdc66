#pragma once

// How much longer the tests wait for what they started in a sanitized build,
// whose programs run several times slower than the plain build's (1 there;
// tests/CMakeLists.txt sets it with the sanitizer). The support's waits for
// something to happen take it, and so does ctest's limit on each test; fixed
// pauses keep their length. A wait that a test expects to run out (nothing
// happens within it) stretches too, which only gives the wrong outcome longer
// to show.

#include <chrono>

#ifndef VELOR_TEST_PATIENCE
#define VELOR_TEST_PATIENCE 1
#endif

namespace velor::test {

inline constexpr int kPatience = VELOR_TEST_PATIENCE;

// limit, stretched for this build.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> limit) {
    return limit * kPatience;
}

}  // namespace velor::test
