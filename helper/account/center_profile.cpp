/*
 * Turns a signed-in user's provider profile into the service's channel list. The server list
 * brought by the command is verified first, then used both to relay the profile read and to build
 * the channels. Only after the answer has passed its checks are the owner bound, the list stored
 * and the shared state in app changed under its mutex. The last step saves the route and relies on
 * all three being in place.
 */
#include "helper/account/center_profile.h"

#include <mutex>

#include "common/private_file.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "helper/account/profile.h"
#include "helper/app.h"
#include "helper/owner.h"

namespace velor {

namespace {

constexpr const char* kProviderRefused = "центр отказал в обновлении профиля";
constexpr const char* kUserChanged = "пользователь Mac сменился во время получения профиля";

constexpr auto kProfileLimit = std::chrono::seconds(50);

}  // namespace

Result<std::vector<Channel>> installCenterProfile(ServiceApp& app, const callContext& ctx, uint32_t peer,
                                                  const centerSessionOpener& open, const Command& cmd) {
    {
        // The mutex is held for this check only, since the relayed read below may last up to the
        // whole limit.
        std::lock_guard lk(app.mu);
        if (app.running || app.cmd) return fail(kProfileEngineRunning);
    }
    if (!cmd.Bootstrap || cmd.Token.empty() || cmd.Token.size() > kMaxDeviceToken ||
        cmd.Token.find_first_of("\r\n") != std::string::npos)
        return fail(kBadProfileRequest);

    auto minimum = daemonMinimumSerial(app);
    if (!minimum) return minimum.error();
    auto env = decodeSignedBootstrap(*cmd.Bootstrap);
    if (!env) return env.error();
    auto list = verifyBootstrap(*env, *minimum, bootstrapKeys());
    if (!list) return list.error();

    // The profile is fetched as an ordinary relayed call, so the relay's own checks of login,
    // route and path apply to it too.
    Command read;
    read.Op = "center_api";
    read.Bootstrap = cmd.Bootstrap;
    read.Token = cmd.Token;
    read.API = CenterAPICall{"GET", "/v1/profile", std::nullopt, {}};
    auto reply = daemonCenterAPI(app, ctx.within(kProfileLimit), peer, open, read);
    if (!reply) return reply.error();
    if (reply->Status != 200) return fail(kProviderRefused);
    // The relay has already parsed the body, so it goes back to text for the decoder; a blank body
    // arrives here as "null".
    auto profile = decodeCenterProfile(reply->Data.dump());
    if (!profile) return profile.error();

    auto channels = profile->channels(*list);
    if (!channels) return channels.error();
    if (!profile->Subscription.Active || channels->empty()) return fail(kProfileNoAccess);

    uint32_t uid = peer;
    const uint32_t console = currentConsoleUID();
    // Time has passed in the network call, so a non-root peer must still be the console user. Root
    // (0) acts for the bound owner, or for the console user when none is set.
    if (peer != 0) {
        if (peer != console) return fail(kUserChanged);
    } else {
        std::lock_guard lk(app.mu);
        uid = app.ownerSet ? app.ownerUID : console;
    }
    if (auto st = bindDaemonOwner(app, uid); !st) return st.error();
    // Must precede saveSelectedCenterRoute, which reads this file back to take the serial.
    if (auto st = writePrivateAtomic(daemonBootstrapPath(app), encodeSignedBootstrap(*env)); !st) return st.error();

    // The cache was just rewritten by the profile read; the active channel is the
    // one it names, or the first.
    int active = 0;
    // With cached id "c" and channels a, b, c, active becomes 2; an unreadable cache or an unknown
    // id leaves 0.
    if (auto cache = readCenterRoute(app, uid, cmd.Token, *list)) {
        for (size_t i = 0; i < channels->size(); ++i) {
            if ((*channels)[i].ID == cache->Channel.ID) {
                active = static_cast<int>(i);
                break;
            }
        }
    }
    {
        std::lock_guard lk(app.mu);
        app.setChannels(*channels);
        // saveSelectedCenterRoute returns without writing anything while this is false.
        app.centerProfileReady = true;
        app.active = active;
    }
    if (auto st = saveSelectedCenterRoute(app); !st) return st.error();
    return std::move(*channels);
}

}  // namespace velor
