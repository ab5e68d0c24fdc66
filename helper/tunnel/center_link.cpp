#include "helper/tunnel/center_link.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "common/errors.h"
#include "helper/app.h"

namespace velor {
namespace {

// Global unicast and neither private, loopback, link-local nor unspecified.
bool publicAddress(const std::string& text) {
    unsigned char a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1) {
        if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
        if (a[0] == 169 && a[1] == 254) return false;
        if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
        if (a[0] == 192 && a[1] == 168) return false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
        static const unsigned char zero[16] = {};
        if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;
        if (a[0] == 0xff) return false;                          // multicast
        if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
        if ((a[0] & 0xfe) == 0xfc) return false;                 // unique local
        return true;
    }
    return false;
}

}  // namespace

CenterLink defaultCenterLink() {
    CenterLink l;
    // Signature checks belong to the account client; without it no bootstrap counts as verified.
    l.bootstrapChannels = [](App&) -> Result<std::vector<Channel>> {
        return fail("проверка начального списка недоступна");
    };
    // The part of the provider channel check the guard's rules rest on: a provider
    // channel is a "quic" channel to a public IP address.
    l.validateCenterChannel = [](const Channel& c) -> Status {
        if (!publicAddress(c.Server)) return fail("недопустимый адрес сервера");
        if (c.Type != "quic" || c.Port < 1 || c.Port > 65535) return fail("повреждён канал центра");
        return {};
    };
    // Nothing to store without a ready profile and an owner; with them the route
    // needs the device credential, which only the account client can read.
    l.saveSelectedCenterRoute = [](App& app) -> Status {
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
