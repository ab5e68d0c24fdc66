/*
 * Pins the base64 codec from both sides: known pairs must encode and decode exactly, and text that
 * strays from the strict padded form must give an empty optional.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using velor::base64Decode;
using velor::base64Encode;

TEST(Base64, KnownVectorsRoundTrip) {
    // RFC 4648 test vectors.
    struct Case {
        std::string plain, coded;
    } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.coded);
        auto back = base64Decode(c.coded);
        ASSERT_TRUE(back) << c.coded;
        EXPECT_EQ(*back, c.plain);
    }
    // 256 bytes leave one over after groups of three, so this covers padding as well as every byte
    // value.
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    EXPECT_EQ(base64Decode(base64Encode(all)).value_or(""), all);
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
    // Zh== is padded correctly, but h is 33 (100001) and its four unused low bits are not zero.
    for (const std::string& bad : std::initializer_list<std::string>{"Zg", "Zg=", "Zm8", "Zm9v\n", " Zm9v", "Zm9v=", "Zm-v", "Zm_v", "Zh==", "Zm9=",
                            "Zg==Zm9v", "=Zg=", "Z===", "Zm9vYg=\n", std::string("Zm\0v", 4)}) {
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
    }
}
