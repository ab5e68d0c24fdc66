/*
 * Checks two strict rules through tables: which texts count as an update build number, and when
 * two channels are the same. Both lean towards refusal, so text that is merely readable as a
 * number, or channels that merely look alike, don't pass. Each row carries its text or name into
 * the failure message.
 */
#include <gtest/gtest.h>

#include "helper/build_number.h"
#include "helper/channels.h"
#include "helper/same_channel.h"

using namespace velor;

// One number has one accepted spelling: "12" passes, while "012", "+12" and full-width digits are
// refused rather than normalised.
TEST(ValidUpdateBuild, OnlyCanonicalOneToNineThousandNineHundredNinetyNine) {
    struct Case {
        const char* text;
        int64_t want;  // 0: refused
    } cases[] = {
        {"1", 1}, {"12", 12}, {"9999", 9999}, {"1000", 1000},
        {"", 0}, {"0", 0}, {"00", 0}, {"012", 0}, {"10000", 0}, {"99999999999999999999999", 0},
        {"+12", 0}, {"-1", 0}, {" 12", 0}, {"12 ", 0}, {"12\n", 0}, {"1a", 0}, {"1.0", 0}, {"１２", 0},
    };
    for (const auto& tc : cases) {
        auto r = validUpdateBuild(tc.text);
        if (tc.want) {
            ASSERT_TRUE(r) << tc.text;
            EXPECT_EQ(*r, tc.want) << tc.text;
        } else {
            ASSERT_FALSE(r) << tc.text;
            EXPECT_EQ(r.error().message, "неподдерживаемый номер версии приложения") << tc.text;
        }
    }
    // The table's C strings would end at the NUL and pass as "1"; a view of explicit length keeps
    // the second byte.
    EXPECT_FALSE(validUpdateBuild(std::string_view("1\0", 2)));
}

TEST(SameMigrationChannel, ExactComparisonOfTheEncodings) {
    Channel base;
    base.ID = "center-1";
    base.Name = "Node";
    base.Type = "quic";
    base.Server = "198.51.100.7";
    base.Port = 443;
    base.SNI = "node.example";
    base.Password = "secret";
    base.Transport = "salamander";
    base.ServerPorts = {"20000:20100", "30000:30010"};

    // Changes a copy, so base stays the same for every row.
    auto with = [&](auto change) {
        Channel c = base;
        change(c);
        return c;
    };
    Channel noPorts = with([](Channel& c) { c.ServerPorts.clear(); });
    // The last row shows what a public copy lacks: it equals the record once password and server
    // ports are cleared.
    Channel pub = publicChannels({base})[0];
    struct Case {
        const char* name;
        Channel a, b;
        bool want;
    } cases[] = {
        {"identical", base, base, true},
        {"absent and empty server ports", noPorts, with([](Channel& c) { c.ServerPorts = {}; }), true},
        {"password differs", base, with([](Channel& c) { c.Password = "other"; }), false},
        {"server port order differs", base, with([](Channel& c) { std::swap(c.ServerPorts[0], c.ServerPorts[1]); }),
         false},
        {"letter case of the server", base, with([](Channel& c) { c.Server = "198.51.100.7 "; }), false},
        {"name case", base, with([](Channel& c) { c.Name = "node"; }), false},
        {"zero and absent gecko bounds", base, with([](Channel& c) { c.GeckoMin = 0; }), true},
        {"gecko bound set", base, with([](Channel& c) { c.GeckoMax = 1; }), false},
        {"public copies of the same channel", pub, publicChannels({base})[0], true},
        {"public copy against the full record", pub, base, false},
        {"public copy against a credential-free record", publicChannels({noPorts})[0],
         with([](Channel& c) {
             c.Password.clear();
             c.ServerPorts.clear();
         }),
         true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(sameMigrationChannel(tc.a, tc.b), tc.want) << tc.name;
        // The answer must not depend on which side a channel stands.
        EXPECT_EQ(sameMigrationChannel(tc.b, tc.a), tc.want) << tc.name;
    }
}

TEST(SameMigrationChannel, AnEncodingFailureIsNeverEqual) {
    Channel a;
    a.Name = "bad\xff";
    Channel b;
    b.Name = "bad\xfe";
    // Both would read the same once replacement characters stood in for the bytes.
    EXPECT_FALSE(sameMigrationChannel(a, b));
    // Even a channel compared with itself is refused, because its name isn't valid UTF-8 and there
    // is no encoding to compare.
    EXPECT_FALSE(sameMigrationChannel(a, a));
}
