// The start-up connection attempt of the user helper.
#pragma once

namespace velor {

struct App;

// Starts the retried start-up connection of the remembered channel.
void startAutoconnect(App& app);
// Cancels a pending start-up attempt; nothing when none is pending.
void cancelStartupConnection(App& app);

}  // namespace velor
