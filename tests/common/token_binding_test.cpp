#include "common/token_binding.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace velor;

TEST(Bindings, TokenBindingIsLowercaseHexSHA256) {
    struct Case {
        std::string token, want;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"token-1", "3f08aace122ee2368432c1ca23a049bc640bafbf00fdf33a52429f38ba12dbf9"},
    };
    for (const auto& tc : cases) EXPECT_EQ(updateTokenBinding(tc.token), tc.want) << tc.token;
    // The bytes count as they are: a trailing line feed is a different token.
    EXPECT_NE(updateTokenBinding("abc\n"), updateTokenBinding("abc"));
}

TEST(Bindings, ProfileBindingEndsInTheSerial) {
    const std::string tb = updateTokenBinding("token-1");
    struct Case {
        int64_t serial;
        std::string tail;
    } cases[] = {
        {0, ":0"}, {-5, ":-5"}, {42, ":42"}, {INT64_MAX, ":9223372036854775807"}, {INT64_MIN, ":-9223372036854775808"},
    };
    for (const auto& tc : cases) EXPECT_EQ(updateProfileBinding("token-1", tc.serial), tb + tc.tail) << tc.serial;
    // A stored value with a line end after it is not the same binding.
    EXPECT_NE(updateProfileBinding("token-1", 7) + "\n", updateProfileBinding("token-1", 7));
}
