// Stand-ins for one-shot modes of the account client that are not built yet.
#include "helper/account/bootstrap.h"
#include "helper/account/preflight.h"

namespace velor {

Status runSelectedCenterPreflight(const std::string&, uint32_t, const std::string&, const std::string&) {
    return fail("the migration preflight is not built yet");
}

Status verifyBootstrapDirectory(const std::string&) { return fail("bootstrap verification is not built yet"); }

}  // namespace velor
