/*
 * Decodes the cabinet reply and words its contents for display. Each object goes through a decoder
 * of its own, which checks the required keys and then reads the members; the first error travels
 * up and the whole reply is dropped. The display methods work on the decoded values alone: prices
 * all go through formatMoney, device counts through russianCountForm, and the current time is
 * passed in by the caller.
 */
#include "app/client/cabinet_data.h"

#include <algorithm>
#include <cctype>

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace velor::app {
namespace {

using nlohmann::json;
using namespace jsonfield;

// Every key present and not null before any is read.
velor::Status requireAll(const json& o, std::initializer_list<const char*> keys, const std::string& where) {
    // The top level has an empty name, so errors call it "reply".
    if (auto st = requireObject(o, where.empty() ? "reply" : where); !st) return st;
    return requirePresent(o, keys, where);
}

Result<CabinetSubscription> subscriptionOf(const json& o, const std::string& where) {
    CabinetSubscription s;
    velor::Status st = firstFailure({
        requireAll(o, {"active", "plan_id", "plan_name", "ends_at", "devices_limit"}, where),
        readBool(o, "active", where, s.active),
        readText(o, "plan_id", where, s.plan_id),
        readText(o, "plan_name", where, s.plan_name),
        readInt(o, "ends_at", where, s.ends_at),
        readInt(o, "devices_limit", where, s.devices_limit),
    });
    if (!st) return st.error();
    return s;
}

Result<CabinetDevice> deviceOf(const json& o, const std::string& where) {
    CabinetDevice d;
    velor::Status st = firstFailure({
        requireAll(o, {"id", "name", "platform", "last_seen_at", "current"}, where),
        readText(o, "id", where, d.id),
        readText(o, "name", where, d.name),
        readText(o, "platform", where, d.platform),
        readInt(o, "last_seen_at", where, d.last_seen_at),
        readBool(o, "current", where, d.current),
    });
    if (!st) return st.error();
    return d;
}

// renewal_price_minor is missing from the required keys on purpose of its optional type: a plan
// without it still decodes, and the price methods then fall back to price_minor.
Result<CabinetPlan> planOf(const json& o, const std::string& where) {
    CabinetPlan p;
    velor::Status st = firstFailure({
        requireAll(o, {"id", "name", "price_minor", "currency", "period_days", "devices_limit"}, where),
        readText(o, "id", where, p.id),
        readText(o, "name", where, p.name),
        readInt(o, "price_minor", where, p.price_minor),
        readText(o, "currency", where, p.currency),
        readInt(o, "period_days", where, p.period_days),
        readInt(o, "devices_limit", where, p.devices_limit),
        readInt(o, "renewal_price_minor", where, p.renewal_price_minor),
    });
    if (!st) return st.error();
    return p;
}

// The currencies we name by symbol, with their own fraction digits.
struct CurrencyRow {
    const char* code;
    const char* symbol;
    // formatMoney only tests this for zero; any other value allows up to two digits.
    int digits;
};
constexpr CurrencyRow kCurrencies[] = {
    {"RUB", "₽", 2}, {"USD", "$", 2}, {"EUR", "€", 2},  {"GBP", "£", 2},  {"KZT", "₸", 2}, {"UAH", "₴", 2},
    {"BYN", "Br", 2}, {"TRY", "₺", 2}, {"CNY", "CN¥", 2}, {"JPY", "¥", 0}, {"KRW", "₩", 0},
};

constexpr const char* kNbsp = "\xC2\xA0";

bool isCurrencyCode(std::string_view code) {
    return code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

Result<CabinetData> decodeCabinetData(std::string_view body) {
    auto j = readJSON(body);
    if (!j) return j.error();
    const json& o = *j;
    CabinetData d;
    // Must precede the lookup below: operator[] on a const json requires the key to exist.
    if (auto st = requireAll(o, {"subscription", "devices", "plans", "loaded_at"}, ""); !st) return st.error();
    auto sub = subscriptionOf(o["subscription"], "subscription");
    if (!sub) return sub.error();
    d.subscription = std::move(*sub);
    velor::Status st = firstFailure({
        readList(o, "devices", "", d.devices, deviceOf),
        readList(o, "plans", "", d.plans, planOf),
        readInt(o, "loaded_at", "", d.loaded_at),
    });
    if (!st) return st.error();
    return d;
}

// The last two digits are tested first, because 11 to 14 break the last-digit rule: 21 takes one,
// 22 takes few, but 11 and 112 take many. Negative remainders match no range and end at many.
const char* russianCountForm(int64_t n, const char* one, const char* few, const char* many) {
    int64_t r100 = n % 100, r10 = n % 10;  // keep the sign of n
    if (r100 >= 11 && r100 <= 14) return many;
    if (r10 == 1) return one;
    if (r10 >= 2 && r10 <= 4) return few;
    return many;
}

std::string formatMoney(int64_t minor, std::string_view currency) {
    if (!isCurrencyCode(currency)) return "—";
    // A code outside the table keeps these defaults: its own letters and two digits.
    std::string symbol(currency);
    int digits = 2;
    for (const auto& row : kCurrencies)
        if (currency == row.code) symbol = row.symbol, digits = row.digits;
    // The magnitude in hundredths, safe for the most negative amount.
    uint64_t mag = minor < 0 ? 0 - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
    // For 199950 RUB whole is 1999 and frac is 50, which ends as "1 999,5 ₽".
    uint64_t whole = mag / 100, frac = mag % 100;
    if (digits == 0) {
        // Half to even, as the locale's formatter rounds.
        if (frac > 50 || (frac == 50 && whole % 2 == 1)) ++whole;
        frac = 0;
    }
    std::string digitsText = std::to_string(whole), grouped;
    for (size_t i = 0; i < digitsText.size(); ++i) {
        // A separator goes in wherever a multiple of three digits remains, but not before the
        // first: "1999" breaks ahead of its second digit.
        if (i > 0 && (digitsText.size() - i) % 3 == 0) grouped += kNbsp;
        grouped += digitsText[i];
    }
    // The sign is decided after rounding, so -30 in JPY gives "0 ¥" without a minus.
    std::string out = (minor < 0 && (whole > 0 || frac > 0)) ? "-" : "";
    out += grouped;
    if (frac > 0) {
        // Both digits are written first, so 5 hundredths become ",05" and 50 become ",5".
        std::string f = {static_cast<char>('0' + frac / 10), static_cast<char>('0' + frac % 10)};
        if (f.back() == '0') f.pop_back();
        out += "," + f;
    }
    return out + kNbsp + symbol;
}

// The end second itself is already outside: ends_at equal to now is not active.
bool CabinetSubscription::isActive(SysTime now) const { return active && (ends_at == 0 || ends_at > unixSeconds(now)); }

// The flag is tested first, so the expired text appears only for a subscription still flagged
// active whose end has passed.
std::string CabinetSubscription::status(SysTime now) const {
    if (!active) return "Подписка не активна";
    return isActive(now) ? "Подписка активна" : "Срок подписки истёк";
}

std::string CabinetDevice::displayName() const {
    if (!name.empty()) return name;
    if (!platform.empty()) return platform;
    return "Устройство";
}

std::string CabinetDevice::symbol() const {
    std::string text = lower(platform + " " + name);
    auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
    // Tested before "ios", so an iPad that reports iOS as its platform is not shown as a phone.
    if (has("ipad")) return "ipad";
    if (has("iphone") || has("ios") || has("android")) return "iphone";
    return "laptopcomputer";
}

std::string CabinetPlan::price() const { return formatMoney(price_minor, currency); }

std::string CabinetPlan::renewalPrice() const { return formatMoney(renewal_price_minor.value_or(price_minor), currency); }

// Without a renewal price the price is compared with itself, which gives false.
bool CabinetPlan::firstMonth() const { return price_minor < renewal_price_minor.value_or(price_minor); }

// In RUB, 9900 with a renewal of 29900 reads "Первый месяц — 99 ₽. Далее 299 ₽ в месяц."; an equal
// or lower renewal price gets the plain form.
std::string CabinetPlan::priceTerms() const {
    if (firstMonth()) return "Первый месяц — " + price() + ". Далее " + renewalPrice() + " в месяц.";
    return price() + " в месяц";
}

std::string CabinetPlan::devicesDescription() const {
    return std::to_string(devices_limit) + " " + russianCountForm(devices_limit, "устройство", "устройства", "устройств");
}

}  // namespace velor::app
