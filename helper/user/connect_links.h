// The user helper's connection operations and probes wired into the loops and
// the start-up paths below it (the start-up attempt, the health loop, the
// update's reconnect), which take them as links so that tests replace them.
#pragma once

#include <stop_token>

#include "helper/tunnel/autoconnect.h"
#include "helper/tunnel/health.h"
#include "helper/update/intent.h"
#include "platform/platform.h"

namespace velor {

struct UserApp;

// The real ones: the service client and the network probes.
startupLinks liveStartupLinks(UserApp& app);
// Takes the pending-attempt slot and starts the retried attempt with the real
// links; nothing when an attempt is already pending.
void startAutoconnect(UserApp& app);

// The real ones: the service client, the network probes (their tools run by
// run), the account's diagnostics.
healthLinks liveHealthLinks(UserApp& app, const toolRunner& run = platform::runTool);
// The loop of the user helper, from its start until stop is requested.
void watch(UserApp& app, std::stop_token stop);

intentLinks liveIntentLinks(UserApp& app);
// Reconnects as recorded before an application update; true when it took over.
bool restoreUpdateIntent(UserApp& app);

}  // namespace velor
