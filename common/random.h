// The random source of timed loops and identities, replaceable by tests so
// that jitter and delays can be laid out as tables.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace velor {

// Fills n bytes; false when the source failed.
using RandomSource = std::function<bool(unsigned char* out, size_t n)>;

// The cryptographic source of the system.
RandomSource systemRandom();

// A duration drawn uniformly from [0, max] with source; 0 when the source fails.
std::chrono::nanoseconds randomUpTo(const RandomSource& source, std::chrono::nanoseconds max);

}  // namespace velor
