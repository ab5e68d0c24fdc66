/*
 * Turns bytes into padded Base64 text and back, with a reverse table built at compile time from
 * the same alphabet. Encoding cuts each three bytes into four 6-bit digits; decoding reverses that
 * group by group and returns nothing at the first group that breaks a rule. Empty input gives
 * empty output.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace velor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    // Bytes outside the alphabet keep -1, '=' included, so padding passes only where the decoder
    // tests for it first.
    return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = in.size() - i;
    // One byte fills two digits, the second padded with four zero bits: "M" (0x4D) gives 19 and
    // 16, so "TQ==".
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        // Padding is accepted in the final group alone; an earlier '=' fails the table lookup.
        bool last = i + 4 == in.size();
        int a = kDecode[uint8_t(in[i])], b = kDecode[uint8_t(in[i + 1])];
        if (a < 0 || b < 0) return std::nullopt;
        char c3 = in[i + 2], c4 = in[i + 3];
        if (last && c3 == '=' && c4 == '=') {
            // "TR==" would yield the same byte as "TQ==", but R is 17 and 17 & 15 is 1, so it is
            // refused.
            if (b & 15) return std::nullopt;  // bits left over
            out += char((a << 2) | (b >> 4));
            break;
        }
        int c = kDecode[uint8_t(c3)];
        if (c < 0) return std::nullopt;
        if (last && c4 == '=') {
            if (c & 3) return std::nullopt;
            out += char((a << 2) | (b >> 4));
            out += char(((b & 15) << 4) | (c >> 2));
            break;
        }
        int d = kDecode[uint8_t(c4)];
        if (d < 0) return std::nullopt;
        out += char((a << 2) | (b >> 4));
        out += char(((b & 15) << 4) | (c >> 2));
        out += char(((c & 3) << 6) | d);
    }
    return out;
}

}  // namespace velor
