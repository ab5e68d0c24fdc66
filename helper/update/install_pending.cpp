// Signed in, for the installation, and the stand-in of the login-route
// preflight: the staged executable has none to run yet, so replacing a service
// that does not route provider calls while signed in is refused before the
// prompt, with nothing written.
#include <mutex>

#include "helper/account/center_account.h"
#include "helper/app.h"
#include "helper/update/install.h"

namespace velor {

bool installSignedIn(App& app) {
    if (!app.account) return false;
    std::lock_guard lock(app.account->mu);
    return !app.account->token.empty();
}

Result<helperInstallScript> withSelectedCenterPreflight(helperInstallScript, const std::string&, uint32_t,
                                                        const std::string&, const std::string&) {
    return fail("сохранение входа при замене прежнего помощника пока недоступно");
}

}  // namespace velor
