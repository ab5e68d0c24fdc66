// Stand-ins of the installation for what the account client does not offer yet:
// the account's token cannot be read here, and the staged executable has no
// login-route preflight to run. Until both exist an account that exists counts
// as signed in (so its login route is never dropped unchecked), and replacing a
// service that does not route provider calls while signed in is refused before
// the prompt, with nothing written.
#include "helper/app.h"
#include "helper/update/install.h"

namespace velor {

bool installSignedIn(App& app) { return app.account != nullptr; }

Result<helperInstallScript> withSelectedCenterPreflight(helperInstallScript, const std::string&, uint32_t,
                                                        const std::string&, const std::string&) {
    return fail("сохранение входа при замене прежнего помощника пока недоступно");
}

}  // namespace velor
