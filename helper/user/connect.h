// The user helper's side of the connection: connecting a channel through the
// system service (disconnecting and the service's view: helper/daemon_sync.h).
#pragma once

#include <string>

#include "common/result.h"
#include "helper/daemon_sync.h"

namespace velor {

struct UserApp;

// The account wants a provider profile that has not arrived yet.
bool awaitingCenterProfile(UserApp& app);
// Starts channel index in the system service and records the connection.
Status connectChannel(UserApp& app, int index);

}  // namespace velor
