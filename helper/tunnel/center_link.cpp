#include "helper/tunnel/center_link.h"

#include <mutex>

#include "common/errors.h"
#include "common/ip_address.h"
#include "helper/app.h"

namespace velor {

CenterLink defaultCenterLink() {
    CenterLink l;
    // Signature checks belong to the account client; without it no bootstrap counts as verified.
    l.bootstrapChannels = [](App&) -> Result<std::vector<Channel>> {
        return fail("проверка начального списка недоступна");
    };
    // The part of the provider channel check the guard's rules rest on: a provider
    // channel is a "quic" channel to a public IP address.
    l.validateCenterChannel = [](const Channel& c) -> Status {
        if (!publicUnicastAddress(c.Server)) return fail("недопустимый адрес сервера");
        if (c.Type != "quic" || c.Port < 1 || c.Port > 65535) return fail("повреждён канал центра");
        return {};
    };
    // Nothing to store without a ready profile and an owner; with them the route
    // needs the device credential, which only the account client can read.
    l.saveSelectedCenterRoute = [](ServiceApp& app) -> Status {
        std::lock_guard lk(app.mu);
        if (!app.centerProfileReady || !app.ownerSet) return {};
        return fail("текущая нода не сохранена: хранилище входа недоступно");
    };
    return l;
}

CenterLink& centerLink() {
    static CenterLink link = defaultCenterLink();
    return link;
}

}  // namespace velor
