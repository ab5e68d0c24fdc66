// Stand-in until profile installation is built: refuses and changes nothing.
#include "helper/account/center_profile.h"

namespace velor {

Result<std::vector<Channel>> installCenterProfile(App&, uint32_t, const Command&) {
    return fail("provider profile installation is not built yet");
}

}  // namespace velor
