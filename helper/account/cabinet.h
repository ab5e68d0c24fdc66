// The account cabinet: the subscription, the account's devices and the plans
// on offer, read from the provider on one session, and the removal of another
// device of the account.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velor {

inline constexpr const char* kCabinetPartial = "центр прислал неполные данные кабинета";
inline constexpr const char* kCabinetInvalid = "центр прислал неверные данные кабинета";
inline constexpr const char* kNoBootstrapForCabinet = "недоступен список серверов центра";
inline constexpr const char* kBadDevice = "неверное устройство";
inline constexpr const char* kRemoveElsewhere = "чтобы удалить это устройство, откройте кабинет на другом устройстве";

struct cabinetSubscription {
    bool Active = false;    // "active"
    std::string PlanID;     // "plan_id"
    std::string PlanName;   // "plan_name"
    int64_t EndsAt = 0;     // "ends_at"
    int64_t DevicesLimit = 0;  // "devices_limit"
};

struct cabinetDevice {
    std::string ID;          // "id"
    std::string Name;        // "name"
    std::string Platform;    // "platform"
    int64_t LastSeenAt = 0;  // "last_seen_at"
    bool Current = false;    // "current"
};

struct cabinetPlan {
    std::string ID;                 // "id"
    std::string Name;               // "name"
    int64_t PriceMinor = 0;         // "price_minor"
    std::string Currency;           // "currency"
    int64_t PeriodDays = 0;         // "period_days"
    int64_t DevicesLimit = 0;       // "devices_limit"
    int64_t RenewalPriceMinor = 0;  // "renewal_price_minor", left out when 0
};

struct accountCabinet {
    bool AllowServerSelection = false;  // "allow_server_selection"
    cabinetSubscription Subscription;   // "subscription"
    std::vector<cabinetDevice> Devices;  // "devices"
    std::vector<cabinetPlan> Plans;      // "plans"
    int64_t LoadedAt = 0;                // "loaded_at": when the third read finished
};

nlohmann::ordered_json cabinetJSON(const accountCabinet& c);

// Reads "/v1/profile", "/v1/devices" and "/v1/plans" in this order; each reply
// must hold its member ("subscription", "devices", "plans") not null, and its
// members with the cabinet's keys overwrite the cabinet's (objects member by
// member, lists whole). Any failure returns no cabinet.
using cabinetRead = std::function<Result<std::string>(const std::string& path)>;
Result<accountCabinet> readCabinet(const cabinetRead& read);

// The plain check of a device removal, then remove("/v1/devices/" + id).
Status revokeCabinetDevice(const std::string& id, const std::string& currentDeviceID,
                           const std::function<Status(const std::string& path)>& remove);

}  // namespace velor
