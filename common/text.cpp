/*
 * Text helpers that work on bytes and hold no state, so none depends on the locale. One strict
 * UTF-8 decoder serves validation, counting and quoting, which differ in what they do with an
 * invalid byte: the first refuses the text, the others take that byte alone and go on. The rest
 * trims, splits, parses numbers, and converts to and from hexadecimal and percent encoding.
 */
#include "common/text.h"

#include <cstdio>

namespace velor {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below may then read n
    // bytes freely.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, such as C0 80 for zero, along with surrogates and values past the
    // Unicode range, so each code point has a single accepted encoding.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool printableNonASCII(char32_t cp) {
    // C1 controls, the line/paragraph separators, BOM and other format characters are not printable.
    if (cp >= 0x80 && cp < 0xA0) return false;
    if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;
    if (cp >= 0x202A && cp <= 0x202E) return false;
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    return true;
}

}  // namespace

bool validUTF8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Len(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The result stays on one line and is valid UTF-8 whatever the input, since invalid bytes and
// control characters come out as ASCII escapes.
std::string quoteText(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = utf8Len(s, i, cp);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            // Moving on by one byte only lets a valid sequence right after a stray byte still be
            // recognised.
            ++i;
            continue;
        }
        if (n == 1) {
            char c = s[i];
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
                        out += buf;
                    } else {
                        out += c;
                    }
            }
        } else if (printableNonASCII(cp)) {
            out.append(s.substr(i, n));
        } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            out += buf;
        }
        i += n;
    }
    out += '"';
    return out;
}

// Drops only sequences of digits and semicolons closed by m: ESC[1;31mred ESC[0m loses both its
// codes, while ESC[2K is kept whole, as is a sequence cut off by the end.
std::string stripColour(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
            if (j < s.size() && s[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

static bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Empty text counts as blank.
bool blank(std::string_view s) {
    for (char c : s)
        if (!isBlankChar(c)) return false;
    return true;
}

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlankChar(s[b])) ++b;
    while (e > b && isBlankChar(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> splitFields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlankChar(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !isBlankChar(s[j])) ++j;
        // Trailing blanks leave j equal to i, so no empty field is added.
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        // The end acts as a last separator: "a,,b" gives three pieces, "a," gives two, and empty
        // text gives one empty piece.
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// substr shortens to what is there, so a text shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: the unsigned subtraction would wrap and substr would throw.
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toHex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index before the table.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

size_t utf8Count(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
        char32_t cp;
        size_t n = utf8Len(s, i, cp);
        // An invalid byte counts as one character, which also keeps the loop moving.
        i += n ? n : 1;
    }
    return count;
}

std::optional<int64_t> parseSignedDecimal(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    // The negative side reaches one further, since INT64_MIN has a magnitude of 2^63.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests v * 10 + d against the limit without computing it, so nothing overflows: after
        // 922337203685477580 a positive number may still take a 7 but not an 8.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the
    // others.
    if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

std::optional<std::string> fromHex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Two digits make one byte, so an odd length is refused; empty text gives an empty string.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// Works byte by byte, so é (C3 A9) becomes %C3%A9; characters in keep pass as they are.
std::string percentEncoded(std::string_view s, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string pathSegment(std::string_view s) {
    // Dots are unreserved, so percentEncoded would leave these two as they are, and in a path they
    // mean the current and the parent folder.
    if (s == ".") return "%2E";
    if (s == "..") return "%2E%2E";
    return percentEncoded(s);
}

}  // namespace velor
