#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace velor {

namespace {

constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Nanoseconds in one of the unit at the front of s, and its length; 0 when none.
uint64_t unitAt(std::string_view s, size_t& len) {
    struct Unit {
        std::string_view name;
        uint64_t ns;
    };
    // Longer names first so that "ms" is not read as "m".
    static constexpr Unit units[] = {
        {"ns", 1ull},
        {"us", 1000ull},
        {"\xC2\xB5s", 1000ull},  // U+00B5 micro sign
        {"\xCE\xBCs", 1000ull},  // U+03BC Greek mu
        {"ms", 1000000ull},
        {"s", 1000000000ull},
        {"m", 60ull * 1000000000ull},
        {"h", 3600ull * 1000000000ull},
        {"d", 86400ull * 1000000000ull},
    };
    // A unit runs to the next digit or dot, as the format reads it.
    size_t end = 0;
    while (end < s.size() && !(s[end] >= '0' && s[end] <= '9') && s[end] != '.') ++end;
    std::string_view name = s.substr(0, end);
    for (const Unit& u : units) {
        if (name == u.name) {
            len = end;
            return u.ns;
        }
    }
    return 0;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return std::nullopt;

    uint64_t total = 0;
    while (!s.empty()) {
        // Whole part.
        uint64_t whole = 0;
        size_t i = 0;
        bool overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
            else whole = whole * 10 + (s[i] - '0');
            ++i;
        }
        if (overflow) return std::nullopt;
        bool hadWhole = i > 0;
        // Fraction, kept as digits over a power of ten.
        uint64_t frac = 0, scale = 1;
        bool hadFrac = false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            size_t start = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                // Digits past what 64 bits hold add nothing measurable.
                if (scale <= kMax / 10) {
                    frac = frac * 10 + (s[i] - '0');
                    scale *= 10;
                }
                ++i;
            }
            hadFrac = i > start;
        }
        if (!hadWhole && !hadFrac) return std::nullopt;
        s.remove_prefix(i);
        size_t ulen = 0;
        uint64_t unit = unitAt(s, ulen);
        if (unit == 0) return std::nullopt;
        s.remove_prefix(ulen);

        if (whole > kMax / unit) return std::nullopt;
        uint64_t v = whole * unit;
        if (frac > 0) {
            // frac / scale of a unit, without overflowing: unit ≤ 8.64e13 and
            // frac < scale ≤ 1e18, so split the product.
            long double part = static_cast<long double>(frac) * static_cast<long double>(unit) /
                               static_cast<long double>(scale);
            uint64_t p = static_cast<uint64_t>(part);
            if (v > kMax - p) return std::nullopt;
            v += p;
        }
        if (total > kMax - v) return std::nullopt;
        total += v;
    }
    int64_t n = static_cast<int64_t>(total);
    return std::chrono::nanoseconds(negative ? -n : n);
}

}  // namespace velor
