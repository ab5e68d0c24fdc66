// Framing and decoding of command-socket messages as their bytes arrive.
#include <gtest/gtest.h>

#include "helper/command.h"

namespace velor {
namespace {

using Step = JSONObjectScanner::Step;

// nested(3) gives "[[[]]]": balanced, and two bytes per level.
std::string nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }

struct ScanCase {
    const char* what;
    std::string bytes;
    Step step;
    // Counts the bytes up to and including the closing brace, with leading white space but without
    // what follows: {"op":"status"} and a line break give 15, not 16.
    size_t end;  // when done
};

// Feeds bytes in pieces of the given size; the step after the last piece.
std::pair<Step, size_t> scanInPieces(const std::string& bytes, size_t piece) {
    JSONObjectScanner s;
    Step step = Step::more;
    // Feeding goes on after a decision, so the result also relies on later pieces not changing it.
    // The end is counted from the first byte of the stream, not of the current piece.
    for (size_t at = 0; at < bytes.size(); at += piece) step = s.feed(std::string_view(bytes).substr(at, piece));
    return {step, s.end()};
}

TEST(CommandScanner, FindsTheObjectsEndWhateverThePieces) {
    // The outer object counts as one level, so kMaxJSONDepth - 1 arrays inside it just fit. That
    // text is 8 bytes for {"pad": and the closing brace, plus 2 for each array. The unclosed
    // config shows that depth is refused as it arrives, without waiting for the end.
    const std::vector<ScanCase> cases = {
        {"one object", "{\"op\":\"status\"}\n", Step::done, 15},
        {"white space first", " \r\n\t{}", Step::done, 6},
        {"braces inside strings", "{\"a\":\"}{]\\\"}\"}", Step::done, 14},
        {"an escaped backslash before the quote", "{\"a\":\"\\\\\"}", Step::done, 10},
        {"the first of two objects", "{}{\"op\":\"reset_owner\"}", Step::done, 2},
        {"nested arrays and objects", "{\"a\":[{\"b\":[1,2]}]}", Step::done, 19},
        {"unfinished", "{\"op\":\"sta", Step::more, 0},
        {"only white space", "  \n", Step::more, 0},
        {"garbage", "hello {}", Step::bad, 0},
        {"an array", "[1,2]", Step::bad, 0},
        {"nesting at the limit", "{\"pad\":" + nested(kMaxJSONDepth - 1) + "}", Step::done, size_t(8 + 2 * (kMaxJSONDepth - 1))},
        {"nesting past the limit", "{\"pad\":" + nested(kMaxJSONDepth) + "}", Step::bad, 0},
        {"a config 300,000 deep, cut short", "{\"op\":\"start\",\"config\":" + std::string(300000, '['), Step::bad, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One-byte pieces split every escape and string; 2 and 7 cut at other places, and the full
        // size needs a single call.
        for (size_t piece : {c.bytes.size(), size_t(1), size_t(2), size_t(7)}) {
            auto [step, end] = scanInPieces(c.bytes, piece);
            EXPECT_EQ(step, c.step) << "pieces of " << piece;
            if (c.step == Step::done) {
                EXPECT_EQ(end, c.end) << "pieces of " << piece;
            }
        }
    }
}

TEST(CommandScanner, NothingChangesOnceDecided) {
    JSONObjectScanner s;
    EXPECT_EQ(s.feed("{}"), Step::done);
    EXPECT_EQ(s.feed("garbage"), Step::done);
    EXPECT_EQ(s.end(), 2u);
    JSONObjectScanner bad;
    EXPECT_EQ(bad.feed("x"), Step::bad);
    // Tells a syntax refusal apart from one caused by the depth limit.
    EXPECT_FALSE(bad.tooDeep());
    EXPECT_EQ(bad.feed("{}"), Step::bad);
}

// Decoding refuses a deep member before any value is built or copied.
TEST(CommandDecoding, DeepMembersAreRefused) {
    // The brackets are balanced, so depth is the only reason for refusing these texts.
    const std::string deep = nested(300000);
    for (const std::string& text : {"{\"op\":\"start\",\"config\":" + deep + "}",
                                    "{\"op\":\"profile\",\"bootstrap\":" + deep + "}",
                                    "{\"op\":\"center_api\",\"api\":{\"method\":\"GET\",\"body\":" + deep + "}}"}) {
        auto c = decodeCommand(text);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "json: json too deep");
    }
    auto r = decodeReply("{\"ok\":true,\"api\":{\"data\":" + deep + "}}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "json: json too deep");
    // Within the limit the members are kept as sent.
    auto ok = decodeCommand("{\"op\":\"start\",\"config\":" + nested(kMaxJSONDepth - 1) + "}");
    ASSERT_TRUE(ok) << ok.error().message;
    // With the enclosing object this config reaches the limit exactly and is still accepted.
    EXPECT_TRUE(ok->Config.has_value());
}

}  // namespace
}  // namespace velor
