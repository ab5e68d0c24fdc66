// Small text helpers shared by both roles and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velor {

// Double-quoted form with backslash escapes: \" \\ \n \t \r, \xNN or \uNNNN for
// other non-printable characters, printable non-ASCII letters unchanged. Invalid
// UTF-8 bytes come out as \xNN. (Journals and the export summary write values so.)
std::string quoteText(std::string_view s);

// Removes terminal colour sequences "\x1b[<digits and ;>m".
std::string stripColour(std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool validUTF8(std::string_view s);

// True when s is empty or only blanks (space, tab, CR, LF, VT, FF).
bool blank(std::string_view s);

std::string trimSpace(std::string_view s);
std::vector<std::string> splitFields(std::string_view s);  // split on runs of blanks
std::vector<std::string> split(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
// Holds a CR or an LF.
inline bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool endsWith(std::string_view s, std::string_view suffix);
std::string lower(std::string_view s);
std::string toHex(std::string_view bytes);  // lowercase, high nibble first
// s with every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) and
// those of keep written as %XX (upper-case hex).
std::string percentEncoded(std::string_view s, std::string_view keep = {});
// s as one path segment: percent-encoded as above, with "." and ".." encoded
// whole, so that no segment can step to another path.
std::string pathSegment(std::string_view s);
// A decimal integer with one optional "+" or "-" and digits only (no blanks)
// that fits 64 bits, or nothing.
std::optional<int64_t> parseSignedDecimal(std::string_view s);
// The bytes of a hexadecimal text (either case, an even number of digits, nothing
// else), or nothing.
std::optional<std::string> fromHex(std::string_view text);

// The number of code points of valid UTF-8 text.
size_t utf8Count(std::string_view s);

}  // namespace velor
