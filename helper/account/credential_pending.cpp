// Stand-in until the device credential store is built: refuses and stores nothing.
#include "helper/account/credential.h"

namespace velor {

Result<DeviceCredential> readDeviceCredential(App&, uint32_t) {
    return fail("the device credential store is not built yet");
}

Status writeDeviceCredential(App&, uint32_t, const std::string&, bool) {
    return fail("the device credential store is not built yet");
}

}  // namespace velor
