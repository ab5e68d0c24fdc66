// The one way a JSON document from outside the process becomes a value. Copying
// or comparing a parsed value recurses once per level, so a document nested a
// few hundred thousand levels deep would exhaust a thread's stack; the reader
// refuses such a document before any value is built. No record of this system
// nests more than a handful of levels.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velor {

inline constexpr int kMaxJSONDepth = 32;

// True when no array or object in text is nested deeper than maxDepth (strings
// are skipped, so brackets inside them do not count). Linear, no allocation.
bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJSONDepth);

// Parses text as one JSON document (white space around it allowed). Fails with
// "json too deep" past maxDepth and with the parser's own message otherwise;
// never throws.
Result<nlohmann::json> readJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
Result<nlohmann::ordered_json> readOrderedJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// Carries the depth check across pieces of a stream: feed bytes as they arrive,
// each byte looked at once.
class JSONDepthScanner {
public:
    explicit JSONDepthScanner(int maxDepth = kMaxJSONDepth) : max_(maxDepth) {}
    // False once the nesting has gone past the limit (and from then on).
    bool feed(std::string_view bytes);
    int depth() const { return depth_; }
    bool tooDeep() const { return tooDeep_; }

private:
    int max_;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool tooDeep_ = false;
};

}  // namespace velor
