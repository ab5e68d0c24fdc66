/*
 * Turns eight bytes from a replaceable source into a duration between zero and a maximum.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

namespace velor {

RandomSource systemRandom() {
    return [](unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; };
}

std::chrono::nanoseconds randomUpTo(const RandomSource& source, std::chrono::nanoseconds max) {
    // An empty source or a maximum of zero or less gives 0 without drawing.
    if (max.count() <= 0 || !source) return std::chrono::nanoseconds(0);
    unsigned char raw[8];
    if (!source(raw, sizeof raw)) return std::chrono::nanoseconds(0);
    uint64_t v = 0;
    std::memcpy(&v, raw, sizeof v);
    // v / 2^64 in [0, 1); all ones gives max itself.
    long double fraction = v == UINT64_MAX ? 1.0L : static_cast<long double>(v) / 18446744073709551616.0L;
    // With max 1000 ns, v = 2^63 gives 0.5 and so 500 ns.
    return std::chrono::nanoseconds(static_cast<int64_t>(fraction * static_cast<long double>(max.count())));
}

}  // namespace velor
