// Stand-in for the one-shot migration preflight until it is built.
#include "helper/account/preflight.h"

namespace velor {

Status runSelectedCenterPreflight(const std::string&, uint32_t, const std::string&, const std::string&) {
    return fail("the migration preflight is not built yet");
}

}  // namespace velor
