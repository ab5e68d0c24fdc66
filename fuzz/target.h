// A fuzz target is one function of the input bytes that must never crash and
// never break the properties it checks. The replay driver runs every target
// over its seed corpus (fuzz/corpus/<name>/) in the normal tests, so the seeds
// stay regression tests; scripts/fuzz builds one target with libFuzzer and
// the sanitizers for real runs.
#pragma once

#include <string_view>

namespace velor::fuzz {

using Target = void (*)(std::string_view input);

bool registerTarget(const char* name, Target target);
// Nothing when no target has that name.
Target findTarget(std::string_view name);

// A property the target checks: aborts with what when it does not hold.
void check(bool holds, const char* what);

}  // namespace velor::fuzz

#define VELOR_FUZZ_TARGET(name)                                                    \
    static void velorFuzz_##name(std::string_view input);                         \
    [[maybe_unused]] static const bool velorFuzzRegistered_##name =                \
        ::velor::fuzz::registerTarget(#name, velorFuzz_##name);                    \
    static void velorFuzz_##name(std::string_view input)
