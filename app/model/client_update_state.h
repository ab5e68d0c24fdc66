// The application's copy of the user helper's update status (GET
// /updates/status, and the reply of POST /updates/preferences), and the
// record that keeps the required-update notification to one per build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor::app {

struct ClientUpdateState {
    bool configured = false;         // the update service is ready
    bool due = false;                // a scheduled check is due
    std::string error;               // the update service's last error; carried, not shown
    bool required = false;           // the provider requires the update
    int64_t target_build = 0;        // the offered release's build; 0 when none
    std::string version;             // the offered release's version text
    std::string notice;              // the provider's note on the release
    bool paused = false;             // the provider has paused the release
    bool auto_update = false;        // the user's automatic-update preference
    std::string phase = "running";   // the last phase reported; carried
    int64_t progress = 0;            // the last progress reported, 0 to 100; carried
    int64_t last_checked_at = 0;     // the user helper's last check, Unix seconds; carried

    bool operator==(const ClientUpdateState&) const = default;

    // A newer build than ownBuild is offered. No build offered (0) is never
    // available, also against an own build written as a negative number.
    bool available(int64_t ownBuild) const { return target_build > 0 && target_build > ownBuild; }
    // The build the required-update notification is for; 0 for none.
    int64_t notificationBuild(int64_t ownBuild) const {
        return required && available(ownBuild) && !paused ? target_build : 0;
    }
    std::string title() const { return required ? "Требуется обновление" : "Доступно обновление"; }
};

// Every one of the twelve keys is required with its type; others are ignored.
Result<ClientUpdateState> decodeClientUpdateState(std::string_view body);

// A build number as the bundle or an update item writes it: an optional "+"
// or "-", then decimal digits only; 0 when it does not parse or overflows.
int64_t parseBuildNumber(std::string_view text);

struct UpdateNotificationState {
    int64_t target = -1;      // the build the notification was last arranged for (0: none wanted)
    uint64_t generation = 0;  // advances each time target changes

    // The new generation when build differs from target; nothing otherwise.
    std::optional<uint64_t> replace(int64_t build);
    bool accepts(int64_t build, uint64_t gen) const { return target == build && generation == gen && build > 0; }
};

}  // namespace velor::app
