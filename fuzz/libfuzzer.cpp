// The libFuzzer entry of one target, chosen when the target is built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const velor::fuzz::Target target = velor::fuzz::findTarget(VELOR_FUZZ_NAME);
    velor::fuzz::check(target != nullptr, "the target is linked in");
    target(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
