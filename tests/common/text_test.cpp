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

TEST(ValidUTF8, RefusesMalformedSequences) {
    struct Case {
        std::string in;
        bool valid;
    } cases[] = {
        {"", true},
        {"HTTP/1.1 200 OK", true},
        {"ядро \u20ac \U0001F600", true},
        {"\xff", false},
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xd0", false},              // cut short
        {"ok\x80", false},            // a lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(validUTF8(c.in), c.valid) << quoteText(c.in);
}

TEST(ErrnoText, LowercasePhrasesOthersMatchOn) {
    EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
    EXPECT_EQ(errnoText(ETIMEDOUT), "i/o timeout");
    EXPECT_EQ(errnoText(ENETUNREACH), "network is unreachable");
    EXPECT_EQ(sysError("open", "/x", ENOENT).message, "open /x: no such file or directory");
    EXPECT_EQ(signalName(SIGINT), "interrupt");
    EXPECT_EQ(signalName(SIGTERM), "terminated");
}

TEST(Hex, DecodesEitherCaseAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"", std::string()},
        {"00ff7A", std::string("\x00\xff\x7a", 3)},
        {"ABcd", std::string("\xab\xcd")},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {" 00", std::nullopt},
        {"0x00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fromHex(c.text), c.want) << c.text;
    EXPECT_EQ(fromHex(toHex(std::string("\x01\x80\xfe", 3))), std::string("\x01\x80\xfe", 3));
}
