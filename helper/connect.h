// The user helper's side of the connection: connect, disconnect and keeping its
// run state in step with the system service.
#pragma once

#include <string>

#include "common/result.h"

namespace velor {

struct App;

// The account wants a provider profile that has not arrived yet.
bool awaitingCenterProfile(App& app);
// Starts channel index in the system service and records the connection.
Status connectChannel(App& app, int index);
// Stops the engine; the local run state is cleared whatever the service answered.
Status disconnect(App& app);
// Takes the service's view (version, channels, run state, protection).
void syncFromDaemon(App& app);

}  // namespace velor
