/*
 * Checks how two JSON field readers treat a member that is missing, null, of the wrong type or out
 * of range. Both return a Status and write into a variable the caller has already set. They differ
 * on absence: readUint leaves that variable alone, while readInt empties the optional.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace velor;
namespace jf = velor::jsonfield;

TEST(JSONFields, UnsignedTakesWholeNumbersFromZeroToTheTop) {
    // 1.0 and 1e2 are whole in value, but their spelling makes the parser store them as floating
    // point, so they are refused.
    struct Case {
        const char* doc;
        bool ok;
        uint64_t want;  // checked when ok
    } cases[] = {
        {R"({})", true, 7},  // missing: the target keeps its value
        {R"({"n":null})", true, 7},
        {R"({"n":0})", true, 0},
        {R"({"n":18446744073709551615})", true, UINT64_MAX},
        {R"({"n":-1})", false, 0},
        {R"({"n":1.0})", false, 0},
        {R"({"n":1e2})", false, 0},
        {R"({"n":"1"})", false, 0},
        {R"({"n":true})", false, 0},
    };
    for (const auto& c : cases) {
        // The preset 7 tells a kept value from a written one: null must leave it, while 0 must
        // overwrite it.
        uint64_t out = 7;
        Status st = jf::readUint(nlohmann::json::parse(c.doc), "n", "p", out);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.doc;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.doc;
        } else {
            // Path p and member n give "p.n: ", and rfind from position 0 matches only at the
            // start.
            EXPECT_EQ(st.error().message.rfind("p.n: ", 0), 0u) << st.error().message;
        }
    }
}

TEST(JSONFields, OptionalIntegerIsAbsentForMissingOrNull) {
    struct Case {
        const char* doc;
        bool ok;
        std::optional<int64_t> want;  // checked when ok
    } cases[] = {
        {R"({})", true, std::nullopt},
        {R"({"n":null})", true, std::nullopt},
        {R"({"n":12})", true, 12},
        {R"({"n":-9223372036854775808})", true, INT64_MIN},
        {R"({"n":9223372036854775808})", false, std::nullopt},  // past the signed range
        {R"({"n":12.5})", false, std::nullopt},
        {R"({"n":"12"})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<int64_t> out = 99;  // a value held before is dropped when the member is absent
        Status st = jf::readInt(nlohmann::json::parse(c.doc), "n", "", out);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.doc;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.doc;
        }
    }
}
