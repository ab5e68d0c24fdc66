// The account window's rules as tables: page and branch choice, the badge,
// the code filter, and how replies are read.
#include <gtest/gtest.h>

#include "app/model/core_rules.h"
#include "app/views/account/account_rules.h"

namespace velor::app {
namespace {

using Tone = SubscriptionBadge::Tone;
// The same instant as kNowS, once as a time point and once in Unix seconds. The badge cases mix
// both, so they must change together.
const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));
constexpr int64_t kNowS = 1'800'000'000;
constexpr int64_t kDay = 86400;

// A missing server list outranks the sign-in state: without bootstrap the page is import even for
// a signed-in account.
TEST(AccountRules, PageChoice) {
    struct Case {
        bool bootstrap, signedIn;
        AccountPage page;
    };
    for (auto c : {Case{false, false, AccountPage::import}, Case{false, true, AccountPage::import},
                   Case{true, true, AccountPage::cabinet}, Case{true, false, AccountPage::signIn}}) {
        AccountStatus a;
        a.bootstrap = c.bootstrap;
        a.signed_in = c.signedIn;
        EXPECT_EQ(accountPage(a), c.page) << c.bootstrap << c.signedIn;
    }
    // Before the first status: the import page.
    EXPECT_EQ(accountPage(AccountStatus()), AccountPage::import);
}

// The helper's answer ends the checking state early, and without a helper the routing value has no
// say. With a helper, only an explicit false leads to prepare; an unknown routing value still
// opens the methods.
TEST(AccountRules, SignInBranch) {
    struct Case {
        const char* what;
        bool checking, helper;
        std::optional<bool> routing;
        SignInBranch branch;
    };
    const Case cases[] = {
        {"checking, no helper yet", true, false, std::nullopt, SignInBranch::checking},
        {"checking skipped once the helper answers", true, true, std::nullopt, SignInBranch::methods},
        {"helper without provider routing", true, true, false, SignInBranch::prepare},
        {"helper with routing", false, true, true, SignInBranch::methods},
        {"no helper after the check", false, false, std::nullopt, SignInBranch::prepare},
        {"no helper, routing said true", false, false, true, SignInBranch::prepare},
    };
    for (const auto& c : cases) {
        Status s(std::vector<std::string>{}, false);
        s.helper = c.helper;
        s.center_routing = c.routing;
        EXPECT_EQ(signInBranch(s, c.checking), c.branch) << c.what;
    }
}

// The title rounds the time left up to whole days, while the tone compares the exact time. So 3
// days less a second still reads "3 дня" but is critical, where exactly 3 days is a warning.
// Exactly 7 days is still a warning, and one second more is normal and reads 8 days. From 30
// rounded days the title counts months of 30 days: 45 days give one month and 15 days.
TEST(AccountRules, BadgeTextAndTone) {
    struct Case {
        const char* what;
        bool signedIn, active;
        std::optional<int64_t> endsAt;  // relative to now unless absent or 0 (written as is)
        bool relative;
        std::string title;
        Tone tone;
    };
    const Case cases[] = {
        {"signed out", false, true, 100 * kDay, true, "Войти", Tone::unknown},
        {"signed out, no end", false, false, std::nullopt, false, "Войти", Tone::unknown},
        {"no end known, active", true, true, std::nullopt, false, "Кабинет", Tone::unknown},
        {"no end known, inactive", true, false, std::nullopt, false, "Кабинет", Tone::unknown},
        {"inactive", true, false, 10 * kDay, true, "Нет подписки", Tone::critical},
        {"inactive, no end date", true, false, 0, false, "Нет подписки", Tone::critical},
        {"perpetual", true, true, 0, false, "Бессрочно", Tone::perpetual},
        {"ends now", true, true, 0, true, "Истекла", Tone::critical},
        {"ended", true, true, -kDay, true, "Истекла", Tone::critical},
        {"30 minutes", true, true, 1800, true, "<1 дн.", Tone::critical},
        {"25 hours", true, true, 25 * 3600, true, "2 дня", Tone::critical},
        {"exactly 3 days", true, true, 3 * kDay, true, "3 дня", Tone::warning},
        {"a second less than 3 days", true, true, 3 * kDay - 1, true, "3 дня", Tone::critical},
        {"exactly 7 days", true, true, 7 * kDay, true, "7 дней", Tone::warning},
        {"7 days and a second", true, true, 7 * kDay + 1, true, "8 дней", Tone::normal},
        {"21 days", true, true, 21 * kDay, true, "21 день", Tone::normal},
        {"11 days", true, true, 11 * kDay, true, "11 дней", Tone::normal},
        {"22 days", true, true, 22 * kDay, true, "22 дня", Tone::normal},
        {"29 days and a second", true, true, 29 * kDay + 1, true, "1 мес.", Tone::normal},
        {"45 days", true, true, 45 * kDay, true, "1 мес. 15 дн.", Tone::normal},
        {"60 days", true, true, 60 * kDay, true, "2 мес.", Tone::normal},
    };
    for (const auto& c : cases) {
        std::optional<int64_t> end = c.endsAt;
        // Zero has two meanings here. Written as is, it marks a subscription without an end; as an
        // offset it becomes kNowS, an end that has just been reached, and the badge reads as
        // expired.
        if (end && c.relative) end = kNowS + *end;
        SubscriptionBadge b(c.signedIn, c.active, end, kNow);
        EXPECT_EQ(b.title, c.title) << c.what;
        EXPECT_EQ(b.tone, c.tone) << c.what;
    }
    // Fractions of a second before the end still count as time left.
    EXPECT_EQ(SubscriptionBadge(true, true, kNowS, kNow - std::chrono::milliseconds(1)).title, "<1 дн.");
    EXPECT_FALSE(toneRgb(Tone::unknown));
    // Asserted because the next line dereferences the optional.
    ASSERT_TRUE(toneRgb(Tone::normal));
    EXPECT_EQ(toneRgb(Tone::normal)->g, 0.72);
}

// Trimming covers Unicode blanks such as the no-break and em space, and lowercasing covers
// Cyrillic too. The address is not validated: text without an at sign passes through.
TEST(AccountRules, EmailAndCodeFilters) {
    EXPECT_EQ(normalisedEmail("  Anna.Ivanova@Example.COM \n\t"), "anna.ivanova@example.com");
    EXPECT_EQ(normalisedEmail("\u00a0ПОЧТА@Пример.рф\u2003"), "почта@пример.рф");
    EXPECT_EQ(normalisedEmail("no-at-sign"), "no-at-sign");
    // Only ASCII digits survive, and at most the first six of them: the seven digits in
    // "a1b2c3d4e5f6g7" lose the last. A shorter result is kept as it is, without padding.
    const std::pair<const char*, const char*> codes[] = {
        {"12 34-56 78", "123456"},
        {"1234", "1234"},
        {"１２３４５６", ""},        // full-width digits
        {"١٢٣456", "456"},           // Arabic-Indic digits
        {"a1b2c3d4e5f6g7", "123456"},
        {"", ""},
    };
    for (const auto& [in, out] : codes) EXPECT_EQ(filteredCode(in), out) << in;
}

// Only a text counts as a challenge id. A number, a missing key and an absent reply all give no
// value, with no exception thrown.
TEST(AccountRules, SendReply) {
    using nlohmann::json;
    EXPECT_EQ(challengeOf(json{{"challenge_id", "c-1"}}), "c-1");
    EXPECT_FALSE(challengeOf(json{{"challenge_id", 5}}));
    EXPECT_FALSE(challengeOf(json::object()));
    EXPECT_FALSE(challengeOf(json{{"other", "x"}}));
    EXPECT_FALSE(challengeOf(std::nullopt));
}

TEST(AccountRules, CreateReplyChecks) {
    using nlohmann::json;
    const json good = {{"id", "req-1"}, {"secret", "s3"}, {"code", "123456"}, {"expires_in", 120}};
    // Changes one field of a good reply at a time, so a refusal can only come from that field. The
    // good reply itself is copied and stays intact.
    auto with = [&](const char* key, json value) {
        json j = good;
        if (value.is_discarded()) j.erase(key);
        else j[key] = value;
        return pairingCodeOf(j);
    };
    // A discarded value marks "remove this key". Null could not serve, because it is a JSON value
    // of its own and is tried below as a lifetime.
    const json gone = json(json::value_t::discarded);
    ASSERT_TRUE(pairingCodeOf(good));
    EXPECT_EQ(pairingCodeOf(good)->lifetime, 120);
    EXPECT_EQ(pairingCodeOf(good)->id, "req-1");
    struct Case {
        const char* what;
        const char* key;
        json value;
    };
    // Identity fields are strict: the id must be a text that is not empty, the secret a text, and
    // the code a text of exactly six ASCII digits. One bad field refuses the whole reply.
    const Case malformed[] = {
        {"empty id", "id", ""},
        {"no id", "id", gone},
        {"numeric id", "id", 7},
        {"no secret", "secret", gone},
        {"secret not a text", "secret", json::array()},
        {"five characters", "code", "12345"},
        {"seven characters", "code", "1234567"},
        {"a letter", "code", "12a456"},
        {"non-ASCII digits", "code", "１２３４５６"},
        {"a blank", "code", "123 56"},
        {"code a number", "code", 123456},
    };
    for (const auto& c : malformed) EXPECT_FALSE(with(c.key, c.value)) << c.what;
    EXPECT_FALSE(pairingCodeOf(json::object()));
    EXPECT_FALSE(pairingCodeOf(std::nullopt));
    // A good reply wrapped in an array is still refused; the object must be at the top.
    EXPECT_FALSE(pairingCodeOf(json::array({good})));
    // The secret may be empty: the user helper sends what it is given.
    EXPECT_TRUE(with("secret", ""));

    // The lifetime is lenient where the other fields are strict: it never refuses the reply.
    // Integers are held to 1 through 300, so -50 becomes 1 and 301 becomes 300; a missing, null,
    // fractional or text value gives 300. The largest unsigned 64-bit number must also give 300:
    // read as a signed number it would turn into -1 and end up as 1.
    const std::pair<json, int> lifetimes[] = {
        {gone, 300}, {0, 1}, {-50, 1}, {1, 1}, {299, 299}, {301, 300},
        {json(18446744073709551615ull), 300}, {"60", 300}, {60.5, 300}, {nullptr, 300},
    };
    for (const auto& [value, lifetime] : lifetimes) {
        auto p = with("expires_in", value);
        // Stops before the dereference below, and names the value that failed.
        ASSERT_TRUE(p) << value.dump();
        EXPECT_EQ(p->lifetime, lifetime) << value.dump();
    }
}

// The state key wins over status when both are texts. A state of another type is passed over, so
// the number 1 beside "denied" yields "denied".
TEST(AccountRules, StatusReplyAndTarget) {
    using nlohmann::json;
    EXPECT_EQ(pairingStateOf(json{{"state", "approved"}}), "approved");
    EXPECT_EQ(pairingStateOf(json{{"status", "denied"}}), "denied");
    EXPECT_EQ(pairingStateOf(json{{"state", 1}, {"status", "denied"}}), "denied");
    EXPECT_EQ(pairingStateOf(json{{"state", "pending"}, {"status", "denied"}}), "pending");
    EXPECT_FALSE(pairingStateOf(json{{"other", "x"}}));
    EXPECT_FALSE(pairingStateOf(std::nullopt));

    // Letters, digits and the marks - _ . ~ go into the query unchanged.
    EXPECT_EQ(pairStatusTarget("req-1_a.b~"), "/account/pair/status?id=req-1_a.b~");
    // Nothing in an id can add a query item or a fragment.
    EXPECT_EQ(pairStatusTarget("a&id=b#c d/?"), "/account/pair/status?id=a%26id%3Db%23c%20d%2F%3F");
    // Escaping works on UTF-8 bytes, so each of these two letters becomes two escapes.
    EXPECT_EQ(pairStatusTarget("ид"), "/account/pair/status?id=%D0%B8%D0%B4");
}

// Seconds are padded to two digits and minutes are not: 65 reads 1:05. The time left is rounded
// up, so 8001 ms count as 9 seconds and the last millisecond still as 1. Zero therefore appears
// only once the end is reached, and a past end stays at zero instead of going negative.
TEST(AccountRules, CountdownAndCode) {
    const std::pair<int, const char*> lines[] = {
        {300, "Код действует ещё 5:00"}, {65, "Код действует ещё 1:05"}, {9, "Код действует ещё 0:09"},
        {60, "Код действует ещё 1:00"},  {1, "Код действует ещё 0:01"},
    };
    for (const auto& [n, text] : lines) EXPECT_EQ(countdownText(n), text);
    using std::chrono::milliseconds;
    EXPECT_EQ(secondsLeft(kNow, kNow + std::chrono::seconds(300)), 300);
    EXPECT_EQ(secondsLeft(kNow, kNow + milliseconds(1)), 1);
    EXPECT_EQ(secondsLeft(kNow, kNow + milliseconds(8001)), 9);
    EXPECT_EQ(secondsLeft(kNow, kNow), 0);
    EXPECT_EQ(secondsLeft(kNow, kNow - std::chrono::seconds(5)), 0);
    // The digits are set apart by blanks, so the accessible name is not one six-digit number.
    EXPECT_EQ(codeAccessibleName("123456"), "Код: 1 2 3 4 5 6");
}

}  // namespace
}  // namespace velor::app
