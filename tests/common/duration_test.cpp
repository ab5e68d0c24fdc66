/*
 * Checks parseDuration against a table of texts it accepts, each with its exact length, and a
 * table it must answer with an empty optional.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::chrono;
using velor::parseDuration;

TEST(Duration, AcceptedForms) {
    struct Case {
        std::string text;
        nanoseconds want;
    } cases[] = {
        {"0", 0ns},
        {"30s", 30s},
        {"1m30s", 90s},
        {"1.5m", 90s},
        {"1h30m", 90min},
        {"500ms", 500ms},
        {".5s", 500ms},
        {"5.s", 5s},
        {"1h", 1h},
        {"1d", 24h},
        {"2us", 2us},
        {"2\xC2\xB5s", 2us},
        {"3ns", 3ns},
        {"+10s", 10s},
        {"-10s", -10s},
        {"0.000000001s", 1ns},
        {"1m0.5s", 60500ms},
    };
    for (const auto& c : cases) {
        auto got = parseDuration(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(Duration, RefusedForms) {
    // A sign may only lead, and a bare number needs a unit unless it is 0. 9999999999h would be
    // about 3.6e22 ns, past the 9.2e18 that a signed 64-bit count holds.
    for (std::string text : {"", "s", "30", "1.5", ".s", "30 s", " 30s", "30s ", "30sec", "1x", "1h-30m",
                             "1..5s", "-", "+", "1S", "9999999999h", "99999999999999999999ns"}) {
        EXPECT_FALSE(parseDuration(text).has_value()) << '"' << text << '"';
    }
}
