// The application's copy of the user helper's GET /account/cabinet reply:
// the subscription, the account's devices and the plans on offer, with the
// Russian texts the cabinet shows for them.
//
// Decoding is strict: every key is required with its type (integers kept
// apart from fractions) except a plan's `renewal_price_minor`, which is
// absent when missing or null; the lists may be empty but never null. Any
// fault fails the whole reply, so the cabinet keeps the data it had. Keys
// beyond these (such as "allow_server_selection") are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace velor::app {

struct CabinetSubscription {
    bool active = false;
    std::string plan_id;
    std::string plan_name;
    int64_t ends_at = 0;  // Unix seconds; 0: no end date
    int64_t devices_limit = 0;

    // Active, and with no end or an end later than now in whole seconds.
    bool isActive(SysTime now) const;
    // "Подписка активна", "Срок подписки истёк" or "Подписка не активна".
    std::string status(SysTime now) const;
    // The summary line is in app/model/cabinet_text.h: it needs the locale's dates.
    bool operator==(const CabinetSubscription&) const = default;
};

struct CabinetDevice {
    std::string id;
    std::string name;
    std::string platform;
    int64_t last_seen_at = 0;
    bool current = false;

    // The name, else the platform, else "Устройство".
    std::string displayName() const;
    // "ipad", "iphone" or "laptopcomputer", by a substring test of platform and name.
    std::string symbol() const;
    bool operator==(const CabinetDevice&) const = default;
};

struct CabinetPlan {
    std::string id;
    std::string name;
    int64_t price_minor = 0;  // hundredths of the currency
    std::string currency;     // ISO 4217 code
    int64_t period_days = 0;
    int64_t devices_limit = 0;
    std::optional<int64_t> renewal_price_minor;

    std::string price() const;
    std::string renewalPrice() const;
    // The first period costs less than the later ones.
    bool firstMonth() const;
    std::string priceTerms() const;
    // "3 устройства".
    std::string devicesDescription() const;
    bool operator==(const CabinetPlan&) const = default;
};

struct CabinetData {
    CabinetSubscription subscription;
    std::vector<CabinetDevice> devices;
    std::vector<CabinetPlan> plans;
    int64_t loaded_at = 0;
    bool operator==(const CabinetData&) const = default;
};

Result<CabinetData> decodeCabinetData(std::string_view body);

// The one, few or many form of a Russian noun for the count n; a negative
// count takes the many form.
const char* russianCountForm(int64_t n, const char* one, const char* few, const char* many);

// An amount in minor units (hundredths) of the currency with the given ISO
// code, written as the ru_RU currency format writes it: groups of three and
// the symbol after a no-break space (U+00A0), a decimal comma, at most the
// currency's own fraction digits and no trailing zeros ("1 999,5 ₽"). A code
// missing from our table shows itself ("12 XTS"). A code that is not three
// letters A-Z is no currency at all: the result is "—".
std::string formatMoney(int64_t minor, std::string_view currency);

}  // namespace velor::app
