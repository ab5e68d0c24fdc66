#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"

using namespace velor;

TEST(QuoteText, EscapesAsJournalsExpect) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a b", "\"a b\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
        {"\x1b[31mred", "\"\\x1b[31mred\""},
        {"ядро", "\"ядро\""},
        {std::string("\xff"), "\"\\xff\""},
        {"\u200b", "\"\\u200b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

TEST(StripColour, RemovesOnlyColourSequences) {
    EXPECT_EQ(stripColour("\x1b[1;31mERROR\x1b[0m done"), "ERROR done");
    EXPECT_EQ(stripColour("\x1b[2Jkeep"), "\x1b[2Jkeep");
    EXPECT_TRUE(blank(stripColour("\x1b[0m  \t\x1b[32m")));
}

TEST(ErrnoText, LowercasePhrasesOthersMatchOn) {
    EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
    EXPECT_EQ(errnoText(ETIMEDOUT), "i/o timeout");
    EXPECT_EQ(errnoText(ENETUNREACH), "network is unreachable");
    EXPECT_EQ(sysError("open", "/x", ENOENT).message, "open /x: no such file or directory");
    EXPECT_EQ(signalName(SIGINT), "interrupt");
    EXPECT_EQ(signalName(SIGTERM), "terminated");
}

TEST(UTF8, ValidityAndCount) {
    struct Case {
        std::string text;
        bool valid;
        size_t count;  // checked only for valid text
    } cases[] = {
        {"", true, 0},
        {"abc", true, 3},
        {"Велор", true, 5},
        {"\xf0\x9f\x98\x80", true, 1},
        {"\xc0\xaf", false, 0},          // overlong "/"
        {"\xed\xa0\x80", false, 0},      // a surrogate
        {"\xf4\x90\x80\x80", false, 0},  // past U+10FFFF
        {"\xd0", false, 0},              // cut short
        {"a\xff", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validUTF8(c.text), c.valid) << quoteText(c.text);
        if (c.valid) {
            EXPECT_EQ(utf8Count(c.text), c.count) << c.text;
        }
    }
}
