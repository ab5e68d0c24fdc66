// The cabinet's reply as the application decodes it, and the texts made from it.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "app/client/cabinet_data.h"
#include "app/model/cabinet_text.h"
#include "tests/support/tz.h"

namespace velor::app {
namespace {

using nlohmann::json;

// The UTF-8 bytes of U+00A0, which looks like a plain space in source and so is spelled out. It
// stays a separate constant because a hex escape takes in every hex digit that follows: "\xA0"
// written directly before 999 would become one overlong escape.
const std::string kNbsp = "\xC2\xA0";

// Parses afresh on each call, so a test may edit its copy without touching the next case's.
json goodCabinet() {
    return json::parse(R"({
        "allow_server_selection": true,
        "subscription": {"active": true, "plan_id": "m1", "plan_name": "Месяц", "ends_at": 1800000000, "devices_limit": 3},
        "devices": [{"id": "d-1", "name": "MacBook", "platform": "macOS", "last_seen_at": 1799990000, "current": true}],
        "plans": [{"id": "m1", "name": "Месяц", "price_minor": 19900, "currency": "RUB", "period_days": 30,
                   "devices_limit": 3, "renewal_price_minor": 29900}],
        "loaded_at": 1800000001
    })");
}

// The structs are compared whole against brace initialisers, so the values must follow the
// declared member order. A new or reordered member has to be matched here and in the other tests
// that build these structs by position.
TEST(CabinetDecoding, AWholeReplyDecodesWithEveryField) {
    auto d = decodeCabinetData(goodCabinet().dump());
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->subscription, (CabinetSubscription{true, "m1", "Месяц", 1800000000, 3}));
    // Fatal on purpose: the next line indexes the list and would read out of bounds if it were
    // empty.
    ASSERT_EQ(d->devices.size(), 1u);
    EXPECT_EQ(d->devices[0], (CabinetDevice{"d-1", "MacBook", "macOS", 1799990000, true}));
    ASSERT_EQ(d->plans.size(), 1u);
    EXPECT_EQ(d->plans[0], (CabinetPlan{"m1", "Месяц", 19900, "RUB", 30, 3, 29900}));
    EXPECT_EQ(d->loaded_at, 1800000001);
}

// Every case changes one place in an otherwise good reply, so a wrong result points at that place
// alone. Of the fields tried, only the renewal price may be absent or null. Lists may be empty but
// not null or of another type, and numbers must be integers that fit int64_t.
TEST(CabinetDecoding, EachFaultFailsTheWholeReply) {
    struct Case {
        const char* what;
        json::json_pointer at;
        // A JSON null is a value, not an empty optional: json(nullptr) writes null at the pointer,
        // while std::nullopt takes the key out. The two are tried separately because a decoder can
        // easily treat them differently.
        std::optional<json> value;  // none: the key is removed
        bool ok;
    } cases[] = {
        {"no renewal price", json::json_pointer("/plans/0/renewal_price_minor"), std::nullopt, true},
        {"a null renewal price", json::json_pointer("/plans/0/renewal_price_minor"), json(nullptr), true},
        {"empty lists", json::json_pointer("/devices"), json::array(), true},
        {"empty plans", json::json_pointer("/plans"), json::array(), true},
        {"negative and extreme numbers", json::json_pointer("/subscription/ends_at"), json(std::numeric_limits<int64_t>::min()), true},
        {"a device without last_seen_at", json::json_pointer("/devices/0/last_seen_at"), std::nullopt, false},
        {"null devices", json::json_pointer("/devices"), json(nullptr), false},
        {"null plans", json::json_pointer("/plans"), json(nullptr), false},
        {"no loaded_at", json::json_pointer("/loaded_at"), std::nullopt, false},
        {"no subscription", json::json_pointer("/subscription"), std::nullopt, false},
        {"a subscription that is a list", json::json_pointer("/subscription"), json::array(), false},
        {"a fractional price", json::json_pointer("/plans/0/price_minor"), json(199.5), false},
        {"a fractional renewal price", json::json_pointer("/plans/0/renewal_price_minor"), json(1.5), false},
        {"a price beyond 64 bits", json::json_pointer("/plans/0/price_minor"), json(std::numeric_limits<uint64_t>::max()), false},
        {"an end as text", json::json_pointer("/subscription/ends_at"), json("1800000000"), false},
        {"active as a number", json::json_pointer("/subscription/active"), json(1), false},
        {"a null device name", json::json_pointer("/devices/0/name"), json(nullptr), false},
        {"a device that is text", json::json_pointer("/devices/0"), json("d-1"), false},
        {"a null plan in the list", json::json_pointer("/plans/0"), json(nullptr), false},
        {"no currency", json::json_pointer("/plans/0/currency"), std::nullopt, false},
        {"devices as an object", json::json_pointer("/devices"), json::object(), false},
    };
    for (const auto& c : cases) {
        json j = goodCabinet();
        // Removal goes through the parent: for "/plans/0/currency" the parent is "/plans/0" and
        // the key erased there is "currency". For "/loaded_at" the parent is the root. This works
        // for object keys only, since erasing by a string key throws on an array, so a case that
        // drops a list element needs other code.
        if (c.value)
            j[c.at] = *c.value;
        else
            j[c.at.parent_pointer()].erase(c.at.back());
        // The edited tree is dumped to text again, so the decoder's own parsing is exercised too.
        EXPECT_EQ(decodeCabinetData(j.dump()).has_value(), c.ok) << c.what;
    }
    // The empty string and the lone brace are not JSON at all; the other four parse but are not
    // objects. Both kinds must come back as an error, not as an exception.
    for (const char* body : {"", "[]", "null", "42", "\"x\"", "{"})
        EXPECT_FALSE(decodeCabinetData(body)) << body;
    // Nested past the reader's limit.
    EXPECT_FALSE(decodeCabinetData(std::string(10000, '[') + std::string(10000, ']')));
}

// The noun follows the last digit, except that 11 and 12 override it: 21 ends in 1 and takes the
// singular, whereas 111 leaves 11 after division by 100 and takes the plural "устройств". Negative
// counts take that same plural whatever their digits, as -1 and -22 show. The smallest int64_t is
// included because negating it overflows.
TEST(CabinetTexts, RussianCountForms) {
    struct Case {
        int64_t n;
        const char* text;
    } cases[] = {
        {1, "1 устройство"},    {2, "2 устройства"},   {5, "5 устройств"},     {11, "11 устройств"},
        {12, "12 устройств"},   {21, "21 устройство"}, {22, "22 устройства"},  {25, "25 устройств"},
        {111, "111 устройств"}, {0, "0 устройств"},    {-1, "-1 устройств"},   {-22, "-22 устройств"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808 устройств"},
    };
    for (const auto& c : cases) {
        CabinetPlan p;
        p.devices_limit = c.n;
        EXPECT_EQ(p.devicesDescription(), c.text) << c.n;
    }
}

// Amounts are hundredths whatever the currency: 150 in JPY is 1.5 yen, rounded to 2, and 250 is
// 2.5, also rounded to 2. Thousands are split by no-break spaces and trailing zeros of the
// fraction are dropped, so 199950 ends in "999,5" while 199905 keeps "999,05". A code that is not
// three capital letters gives a dash, and the amount is not shown at all.
TEST(CabinetTexts, Money) {
    struct Case {
        int64_t minor;
        const char* currency;
        // A std::string where the other tables use const char*, because the expected text is
        // joined with kNbsp at run time.
        std::string text;
    } cases[] = {
        {19900, "RUB", "199" + kNbsp + "₽"},
        {199950, "RUB", "1" + kNbsp + "999,5" + kNbsp + "₽"},
        {199905, "RUB", "1" + kNbsp + "999,05" + kNbsp + "₽"},
        {0, "RUB", "0" + kNbsp + "₽"},
        {-29900, "RUB", "-299" + kNbsp + "₽"},
        {100000000, "USD", "1" + kNbsp + "000" + kNbsp + "000" + kNbsp + "$"},
        {999, "EUR", "9,99" + kNbsp + "€"},
        {150, "JPY", "2" + kNbsp + "¥"},  // no fraction digits: half to even
        {250, "JPY", "2" + kNbsp + "¥"},
        {1200, "XTS", "12" + kNbsp + "XTS"},  // not in our table: the code itself
        {std::numeric_limits<int64_t>::min(), "RUB",
         "-92" + kNbsp + "233" + kNbsp + "720" + kNbsp + "368" + kNbsp + "547" + kNbsp + "758,08" + kNbsp + "₽"},
        {100, "", "—"},
        {100, "rub", "—"},
        {100, "RUBL", "—"},
        {100, "<b>", "—"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatMoney(c.minor, c.currency), c.text) << c.minor << " " << c.currency;
}

// The first-month wording appears only when the renewal price is above the price, as with 29900
// against 19900. An equal, lower or absent renewal price gives the plain monthly line.
TEST(CabinetTexts, PriceTerms) {
    const std::string p199 = "199" + kNbsp + "₽", p299 = "299" + kNbsp + "₽";
    struct Case {
        std::optional<int64_t> renewal;
        bool firstMonth;
        std::string terms;
        // Falls back to the price itself when there is no renewal price. A lower one, 9900, is
        // still returned as "99 ₽" although the terms do not mention it.
        std::string renewalPrice;
    } cases[] = {
        {29900, true, "Первый месяц — " + p199 + ". Далее " + p299 + " в месяц.", p299},
        {19900, false, p199 + " в месяц", p199},
        {std::nullopt, false, p199 + " в месяц", p199},
        {9900, false, p199 + " в месяц", "99" + kNbsp + "₽"},
    };
    for (const auto& c : cases) {
        CabinetPlan p{"m1", "Месяц", 19900, "RUB", 30, 3, c.renewal};
        EXPECT_EQ(p.firstMonth(), c.firstMonth);
        EXPECT_EQ(p.priceTerms(), c.terms);
        EXPECT_EQ(p.price(), p199);
        EXPECT_EQ(p.renewalPrice(), c.renewalPrice);
    }
}

// The display name falls back from name to platform to a fixed word. The symbol depends on both
// name and platform: "Studios" contains "ios", and that outweighs its macOS platform. Markup in a
// name comes through unchanged, so whoever displays it must treat it as plain text.
TEST(CabinetTexts, DeviceNamesAndSymbols) {
    struct Case {
        const char* name;
        const char* platform;
        const char* display;
        const char* symbol;
    } cases[] = {
        {"", "iPadOS", "iPadOS", "ipad"},
        {"MacBook", "macOS", "MacBook", "laptopcomputer"},
        {"Studios", "macOS", "Studios", "iphone"},  // a plain substring test
        {"Phone", "iOS", "Phone", "iphone"},
        {"My iPhone", "", "My iPhone", "iphone"},
        {"Pixel", "Android", "Pixel", "iphone"},
        {"", "", "Устройство", "laptopcomputer"},
        {"<b>x</b>", "Windows", "<b>x</b>", "laptopcomputer"},
    };
    for (const auto& c : cases) {
        CabinetDevice d{"id", c.name, c.platform, 0, false};
        EXPECT_EQ(d.displayName(), c.display) << c.name;
        EXPECT_EQ(d.symbol(), c.symbol) << c.name << "/" << c.platform;
    }
}

TEST(CabinetTexts, StatusAndSummary) {
    // The summaries print local dates and hours, so the zone is pinned; otherwise the expected
    // texts would depend on the machine.
    test::ScopedTZ tz("UTC");
    const SysTime now = SysTime(std::chrono::seconds(1'800'000'000));
    // The same instant as now, in the seconds that ends_at uses.
    const int64_t t = 1'800'000'000;
    // Days left are rounded up: 36 hours is 1.5 days and reads as 2, while exactly 86400 seconds
    // reads as 1. Below a full day the hour is shown instead of a count. An end equal to now has
    // already passed.
    struct Case {
        bool active;
        int64_t ends;
        const char* status;
        const char* summary;
        bool isActive;
    } cases[] = {
        {true, t + 36 * 3600, "Подписка активна", "До 16 января · осталось 2 дня", true},
        {true, t + 86400, "Подписка активна", "До 16 января · осталось 1 день", true},
        {true, t + 23 * 3600, "Подписка активна", "До 16 января, 07:00 · меньше суток", true},
        {true, t + 21 * 86400, "Подписка активна", "До 5 февраля · осталось 21 день", true},
        {true, t + 11 * 86400, "Подписка активна", "До 26 января · осталось 11 дней", true},
        {true, t + 3 * 86400, "Подписка активна", "До 18 января · осталось 3 дня", true},
        {true, t, "Срок подписки истёк", "Закончилась 15 января", false},
        {false, t - 40 * 86400, "Подписка не активна", "Закончилась 6 декабря", false},
        {false, t + 86400, "Подписка не активна", "Закончилась 16 января", false},
        {true, 0, "Подписка активна", "Бессрочная подписка", true},
        {false, 0, "Подписка не активна", "Выберите тариф для подключения", false},
        {true, -5, "Срок подписки истёк", "Бессрочная подписка", false},
        {false, std::numeric_limits<int64_t>::min(), "Подписка не активна", "Выберите тариф для подключения", false},
    };
    for (const auto& c : cases) {
        CabinetSubscription s{c.active, "m1", "Месяц", c.ends, 3};
        // Status and summary read a non-positive end differently. Status takes only 0 as having no
        // end, so -5 counts as expired; summary takes both as unlimited.
        EXPECT_EQ(s.status(now), c.status) << c.ends;
        EXPECT_EQ(summary(s, now), c.summary) << c.ends;
        EXPECT_EQ(s.isActive(now), c.isActive) << c.ends;
    }
    // Within a second: now counts in whole seconds, the interval with its fraction.
    const SysTime later = now + std::chrono::milliseconds(300);
    // With later at t + 0.3 s, the first has ended and the second has 0.7 s left, so it still gets
    // a summary with an hour.
    CabinetSubscription atNow{true, "m1", "Месяц", t, 3}, next{true, "m1", "Месяц", t + 1, 3};
    EXPECT_EQ(atNow.status(later), "Срок подписки истёк");
    EXPECT_EQ(summary(next, later), "До 15 января, 08:00 · меньше суток");
    // Only 86399.7 seconds remain from later, so this falls under a day, while the same end seen
    // from now reads as one day left.
    CabinetSubscription day{true, "m1", "Месяц", t + 86400, 3};
    EXPECT_EQ(summary(day, later), "До 16 января, 08:00 · меньше суток");
    // Dates are in the system's zone.
    {
        // Moscow is three hours ahead of UTC, so the end printed as 07:00 in the table becomes
        // 10:00 here.
        test::ScopedTZ moscow("Europe/Moscow");
        CabinetSubscription s{true, "m1", "Месяц", t + 23 * 3600, 3};
        EXPECT_EQ(summary(s, now), "До 16 января, 10:00 · меньше суток");
    }
    // An end beyond the calendar still gives a line, never a crash.
    CabinetSubscription far{true, "m1", "Месяц", std::numeric_limits<int64_t>::max(), 3};
    // Only the days-left phrase is checked, because no real calendar date corresponds to this end.
    EXPECT_NE(summary(far, now).find(" · осталось "), std::string::npos);
}

}  // namespace
}  // namespace velor::app
