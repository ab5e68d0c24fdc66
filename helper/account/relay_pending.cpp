// Stand-in until the provider relay and its route cache are built: every call
// refuses with a clear error and touches nothing.
#include "helper/account/center_relay.h"

namespace velor {

Result<CenterAPIReply> daemonCenterAPI(App&, std::chrono::milliseconds, uint32_t, const Command&) {
    return fail("relayed provider calls are not built yet");
}

Status clearCenterRoute(App&, uint32_t) { return fail("the provider route cache is not built yet"); }

}  // namespace velor
