/*
 * Pins the exact bytes the text helpers return, mostly through tables of input and expected result
 * walked by one loop. The tests share no state and can run in any order. The helpers do meet
 * inside them: a failed UTF-8 check prints its input through quoteText, and hex is also checked as
 * a round trip.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/errors.h"
#include "common/text.h"

using namespace velor;

// Quotes, backslashes, control characters and bytes that are not valid UTF-8 come out escaped,
// while printable Cyrillic passes unchanged. A zero-width space is valid but invisible, so it is
// escaped by code point.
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

// Only sequences ending in "m" go; the screen-clearing one ending in "J" stays whole.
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
    // The input is quoted in the failure message because the malformed bytes would garble the
    // output.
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

TEST(ErrnoDescription, RussianForTheFileErrorsAPersonReads) {
    // Every value a file or folder path can meet reads as Russian words,
    // never as the C library's English.
    const int russian[] = {ENOENT, EACCES, EPERM, ELOOP, ENOTDIR, EISDIR, ENOSPC, EDQUOT, EROFS, EEXIST,
                           ENAMETOOLONG, EMFILE, ENFILE, EIO, EAGAIN, ENXIO, EINVAL, EBUSY, ENOMEM, ETXTBSY};
    for (int e : russian) {
        std::string d = errnoDescription(e);
        // Three checks per value: not the system's text, no lowercase Latin letter, and at least
        // one of 0xD0 and 0xD1, the bytes that begin Russian letters in UTF-8.
        EXPECT_NE(d, std::strerror(e)) << e;
        EXPECT_TRUE(d.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) << e << ": " << d;
        EXPECT_NE(d.find_first_of("\xd0\xd1"), std::string::npos) << e << ": " << d;
    }
    EXPECT_EQ(errnoDescription(ELOOP), "слишком много уровней символических ссылок");
    // Anything rarer: the system's own text, the last resort.
    EXPECT_EQ(errnoDescription(EXDEV), std::strerror(EXDEV));

    struct Case {
        Error error;
        std::string described;
    } cases[] = {
        {sysError("open", "/x/b.json", ENOENT), "нет такого файла или папки"},
        {Error("home folder of user 0 is not an absolute path: x"), "home folder of user 0 is not an absolute path: x"},
    };
    // An error made from an errno is described without its operation and path; one made from plain
    // text keeps that text.
    for (const auto& c : cases) EXPECT_EQ(describeError(c.error), c.described);
}

TEST(UTF8Count, CountsCodePoints) {
    struct Case {
        std::string text;
        size_t count;
    } cases[] = {
        {"", 0}, {"abc", 3}, {"Велор", 5}, {"\xf0\x9f\x98\x80", 1}, {"a\u00e9\u20ac\U0001F600", 4},
    };
    // Counts code points, not bytes: the last case is 1+2+3+4 = 10 bytes but 4 code points.
    for (const auto& c : cases) EXPECT_EQ(utf8Count(c.text), c.count) << c.text;
}

TEST(Hex, DecodesEitherCaseAndNothingElse) {
    struct Case {
        const char* text;
        // An empty string is a successful decoding of nothing, unlike nullopt, which means
        // refusal. The explicit length 3 below keeps the leading zero byte.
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
    // 0x80 and 0xfe are negative where char is signed, so they would show a sign-extension mistake
    // in toHex.
    EXPECT_EQ(fromHex(toHex(std::string("\x01\x80\xfe", 3))), std::string("\x01\x80\xfe", 3));
}
