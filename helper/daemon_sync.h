// The user helper's run state kept in step with the system service: what the
// account, the update paths and the control socket all reach for.
#pragma once

#include "common/result.h"

namespace velor {

struct UserApp;

// Stops the engine; the local run state is cleared whatever the service
// answered. A stop the service carried out is reported (onTunnelStopped).
Status disconnect(UserApp& app);
// Takes the service's view (version, channels, run state, protection); a
// tunnel it no longer runs is reported as stopped.
void syncFromDaemon(UserApp& app);

}  // namespace velor
