/*
 * Counts open brackets outside strings in one pass, and hands text to the parser only if the count
 * stays within the limit. Both readers share one template, which turns a parser exception into a
 * failed Result.
 */
#include "common/json_reader.h"

namespace velor {

bool JSONDepthScanner::feed(std::string_view bytes) {
    if (tooDeep_) return false;
    for (char c : bytes) {
        if (inString_) {
            // The flags outlive the call, so a backslash ending one piece still escapes the first
            // byte of the next.
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') inString_ = false;
            continue;
        }
        switch (c) {
            case '"':
                inString_ = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, "[[1]]" passes and the third bracket of "[[[" fails.
                if (++depth_ > max_) {
                    tooDeep_ = true;
                    return false;
                }
                break;
            case ']':
            case '}':
                // An unbalanced closer is the parser's to report.
                if (depth_ > 0) --depth_;
                break;
            default:
                break;
        }
    }
    return true;
}

bool jsonDepthWithin(std::string_view text, int maxDepth) {
    JSONDepthScanner s(maxDepth);
    return s.feed(text);
}

namespace {

// ordered_json keeps members in document order, while json sorts them by key.
template <class J>
Result<J> readAs(std::string_view text, int maxDepth) {
    if (!jsonDepthWithin(text, maxDepth)) return fail("json too deep");
    try {
        return J::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<nlohmann::json> readJSON(std::string_view text, int maxDepth) { return readAs<nlohmann::json>(text, maxDepth); }

Result<nlohmann::ordered_json> readOrderedJSON(std::string_view text, int maxDepth) {
    return readAs<nlohmann::ordered_json>(text, maxDepth);
}

}  // namespace velor
