/*
 * Covers the bracket-depth limit on raw JSON text, checked in one go or piece by piece, and two
 * readers that hand back bad input as an error value.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>

using namespace velor;

TEST(JSONReader, DepthCountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        int max;
        bool within;
    } cases[] = {
        {"{}", 1, true},
        {"[[]]", 1, false},
        {"[[]]", 2, true},
        {R"({"a":[{"b":1}]})", 3, true},
        {R"({"a":[{"b":1}]})", 2, false},
        {R"(["[[[[[[", "\"[[[["])", 1, true},  // brackets and an escaped quote inside strings
        {R"(["\\", [[]]])", 2, false},           // an escaped backslash ends before the quote
        {"[][][][]", 1, true},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text, c.max), c.within) << c.text;
}

TEST(JSONReader, RefusesAHugeNestingBeforeBuildingAnything) {
    std::string deep(300000, '[');
    deep += std::string(300000, ']');
    auto r = readJSON(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "json too deep");
    // Exactly kMaxJSONDepth levels must still pass, so the limit is inclusive.
    std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
    EXPECT_TRUE(readJSON(ok));
    EXPECT_TRUE(readOrderedJSON(ok));
}

TEST(JSONReader, ParseErrorsAreValues) {
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\x\""}) {
        auto r = readJSON(bad);
        EXPECT_FALSE(r) << bad;
    }
    // With b before a, a reader that sorted its keys would be noticed.
    auto r = readOrderedJSON(R"({"b":1,"a":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"b":1,"a":2})");
}

TEST(JSONReader, ScannerCarriesItsStateAcrossPieces) {
    JSONDepthScanner s(2);
    // This piece ends inside a string, so only its first bracket counts. The next begins with an
    // escaped quote, which must not close that string; its last bracket then makes the depth 2.
    EXPECT_TRUE(s.feed("[\"a["));
    EXPECT_TRUE(s.feed("\\\"\", ["));
    EXPECT_EQ(s.depth(), 2);
    EXPECT_FALSE(s.feed("["));
    EXPECT_TRUE(s.tooDeep());
    // Going too deep is final: even a closing bracket is refused afterwards.
    EXPECT_FALSE(s.feed("]"));
}
