// Main-window inputs the views' tests start from.
#pragma once

#include <cstdint>

#include "app/views/main_view_model.h"

namespace velor::app::testing_inputs {

// A Mac with its system service, three channels to pick from, stopped.
inline MainInputs stopped() {
    MainInputs in;
    in.status.channels = {"Амстердам", "Франкфурт", "Хельсинки"};
    in.status.allow_server_selection = true;
    in.status.helper = true;
    in.helperChecking = false;
    return in;
}

// The same, running on channel `active`.
inline MainInputs runningOn(int64_t active, bool verified = true, bool primary = true) {
    MainInputs in = stopped();
    in.status.running = true;
    in.status.active = active;
    in.status.verified = verified;
    in.status.primary = primary;
    return in;
}

}  // namespace velor::app::testing_inputs
