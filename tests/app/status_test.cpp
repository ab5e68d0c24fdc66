// Decoding GET /status and the speed-check reply.
#include <gtest/gtest.h>

#include <functional>

#include "app/client/status.h"

namespace velor::app {
namespace {

// Checks how JSON replies become Status and SpeedCheckResult values. Status decoding is lenient
// about absence and strict about type: missing, null and unknown keys leave the starting values
// alone, while one wrong type refuses the whole document. The speed-check reply is stricter, as
// both of its keys must be present and not null. The table tests run each body through the
// decoder, first compare whether it decoded, and look at the value only if it did.
TEST(StatusDecoding, MissingKeysDefaultAndWrongTypesFailTheWhole) {
    struct Case {
        const char* name;
        std::string body;
        bool decodes;
        std::function<void(Status&)> want;  // applied to the starting status
    } cases[] = {
        {"empty object is the starting status", "{}", true, [](Status&) {}},
        {"null keeps a default", R"({"check_next_ms": null, "auto": null, "channels": null})", true,
         [](Status&) {}},
        {"check_next_ms 0", R"({"check_next_ms": 0})", true, [](Status& s) { s.check_next_ms = 0; }},
        {"allow_server_selection null is absent", R"({"allow_server_selection": null})", true, [](Status&) {}},
        {"allow_server_selection false", R"({"allow_server_selection": false})", true,
         [](Status& s) { s.allow_server_selection = false; }},
        {"center_routing true", R"({"center_routing": true})", true, [](Status& s) { s.center_routing = true; }},
        {"active out of range stays", R"({"active": -1, "channels": ["a"]})", true,
         [](Status& s) {
             // The index is stored as sent, even though -1 names no channel. Code that uses active
             // has to check it against channels itself.
             s.active = -1;
             s.channels = {"a"};
         }},
        {"active past the end stays", R"({"active": 7})", true, [](Status& s) { s.active = 7; }},
        {"keyword keys", R"({"auto": false, "protected": true})", true,
         [](Status& s) {
             // These two fields end in an underscore because auto and protected are C++ keywords;
             // the JSON keys have none.
             s.auto_ = false;
             s.protected_ = true;
         }},
        {"unknown keys are ignored", R"({"wait_ms": "x", "extra": [1, {"a": 2}]})", true, [](Status&) {}},
        {"64-bit rates", R"({"down_bps": 9223372036854775807, "up_bps": -9223372036854775808})", true,
         [](Status& s) {
             // Both ends of the 64-bit range must survive exactly, which a detour through double
             // would not allow. One more, 9223372036854775808, is refused further down rather than
             // wrapped or rounded.
             s.down_bps = INT64_MAX;
             s.up_bps = INT64_MIN;
         }},
        {"lists", R"({"best_bps": [1, 0, 30], "channels": ["Русский", ""]})", true,
         [](Status& s) {
             // A zero rate and an empty name are kept as entries, so later entries do not shift
             // position.
             s.best_bps = {1, 0, 30};
             s.channels = {"Русский", ""};
         }},
        {"running as a number", R"({"running": 1})", false, nullptr},
        {"active as a string", R"({"active": "0"})", false, nullptr},
        {"a number among the channels", R"({"channels": ["a", 2]})", false, nullptr},
        {"a null among the channels", R"({"channels": ["a", null]})", false, nullptr},
        {"channels as an object", R"({"channels": {}})", false, nullptr},
        {"a fraction", R"({"latency_ms": 1.5})", false, nullptr},
        {"past 64 bits", R"({"peak_bps": 9223372036854775808})", false, nullptr},
        {"a string among the speeds", R"({"best_bps": [1, "2"]})", false, nullptr},
        {"message as a number", R"({"message": 0})", false, nullptr},
        {"optional bool as a string", R"({"allow_server_selection": "true"})", false, nullptr},
        {"a wrong type after good keys", R"({"running": true, "verified": "yes"})", false, nullptr},
        {"top level array", "[]", false, nullptr},
        {"top level string", R"("status")", false, nullptr},
        {"not JSON", "ok", false, nullptr},
        {"empty body", "", false, nullptr},
        {"too deep", std::string(100, '[') + std::string(100, ']'), false, nullptr},
    };
    for (const auto& c : cases) {
        auto got = decodeStatus(c.body);
        // Asserted, so that a body which unexpectedly fails to decode is not dereferenced below.
        ASSERT_EQ(got.has_value(), c.decodes) << c.name;
        // Refused cases carry no want function, and calling an empty std::function throws.
        if (!c.decodes) continue;
        // Begins from a default Status and changes only what the case names, so the comparison
        // also catches a key that altered some other field.
        Status want;
        c.want(want);
        EXPECT_EQ(*got, want) << c.name;
    }
}

// Pins the values that the table above builds on, since a wrong default would otherwise appear on
// both sides of its comparisons.
TEST(StatusDecoding, StartingStatusHasTheDefaults) {
    Status s;
    EXPECT_TRUE(s.auto_);
    EXPECT_EQ(s.check_next_ms, 5000);
    // Empty means the reply said nothing on the matter, which is kept apart from an explicit
    // false.
    EXPECT_FALSE(s.allow_server_selection.has_value());
    EXPECT_FALSE(s.center_routing.has_value());
    EXPECT_FALSE(s.running || s.helper || s.primary || s.verified || s.protected_);
    // No channels and no helper must equal what an empty object decodes to, so both ways of making
    // a starting status agree.
    EXPECT_EQ(Status(std::vector<std::string>{}, false), *decodeStatus("{}"));

    // The two arguments set channels and helper; auto_ keeps its default of true.
    Status started({"a", "b"}, true);
    EXPECT_EQ(started.channels, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(started.helper);
    EXPECT_TRUE(started.auto_);
}

// Keys that are not compared below still matter: a wrong type expected for any known one would
// fail the whole decode.
TEST(StatusDecoding, TheUserHelpersWholeDocument) {
    const char* body = R"({"allow_server_selection":false,"running":true,"active":1,"auto":true,"helper":true,
        "helper_outdated":false,"center_routing":true,"primary":true,"verified":true,"latency_ms":42,
        "down_bps":1000,"up_bps":2000,"peak_bps":3000,"best_bps":[0,5000000],"check_wait_ms":1200,
        "check_total_ms":5000,"check_next_ms":5000,"message":"канал не запущен","channels":["A","B"],
        "autoconnect":true,"protected":true,"protection_armed":true})";
    auto s = decodeStatus(body);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(s->running && s->primary && s->verified && s->autoconnect && s->protection_armed);
    EXPECT_EQ(s->active, 1);
    EXPECT_EQ(s->latency_ms, 42);
    EXPECT_EQ(s->best_bps, (std::vector<int64_t>{0, 5000000}));
    EXPECT_EQ(s->check_wait_ms, 1200);
    EXPECT_EQ(s->message, "канал не запущен");
    // Comparing an optional with false holds only if it contains false; an empty one would not
    // pass.
    EXPECT_EQ(s->allow_server_selection, false);
    EXPECT_EQ(s->center_routing, true);
}

// Zero and an empty name are valid results, so the decoder must tell them from a missing key. An
// extra key such as wait_ms is ignored.
TEST(SpeedCheckDecoding, BothKeysAreRequired) {
    struct Case {
        const char* body;
        bool decodes;
        // Left at its default in refused cases, where it is not compared.
        SpeedCheckResult want;
    } cases[] = {
        {R"({"bps": 12000000, "channel": "Лаборатория", "wait_ms": 5000})", true, {12000000, "Лаборатория"}},
        {R"({"bps": 0, "channel": ""})", true, {0, ""}},
        {R"({"bps": 5})", false, {}},
        {R"({"channel": "a"})", false, {}},
        {R"({"bps": null, "channel": "a"})", false, {}},
        {R"({"bps": "5", "channel": "a"})", false, {}},
        {R"({"bps": 5, "channel": 1})", false, {}},
        {"[]", false, {}},
    };
    for (const auto& c : cases) {
        auto got = decodeSpeedCheck(c.body);
        // The body itself names the failing case, as these cases have no separate title.
        ASSERT_EQ(got.has_value(), c.decodes) << c.body;
        if (c.decodes) {
            EXPECT_EQ(*got, c.want) << c.body;
        }
    }
}

}  // namespace
}  // namespace velor::app
