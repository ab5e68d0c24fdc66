// The route cache and the service's stored server list.
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/private_file.h"
#include "common/token_binding.h"
#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "helper/account/private_read.h"
#include "helper/app.h"

namespace velor {

namespace {

// What the service says when a route cache cannot be used.
constexpr const char* kNoRoute = "нет сохранённой текущей ноды; войдите заново";
constexpr const char* kBadRouteFile = "неверные права кеша текущей ноды";
// Given for text that does not decode and also for a cache that cannot be encoded.
constexpr const char* kDamagedRoute = "повреждён кеш текущей ноды";
constexpr const char* kStaleRoute = "сохранённая текущая нода устарела или не относится к входу; войдите заново";
constexpr const char* kForeignCertificate = "сертификат текущей ноды не совпадает с подписанным списком";
constexpr const char* kNoActiveNode = "текущая нода не выбрана";
constexpr const char* kNoCredential = "нет сохранённого входа";
// ... and when its own stored server list cannot be.
constexpr const char* kBadBootstrapFile = "неверные права подписанного списка помощника";
constexpr const char* kDamagedBootstrap = "повреждён подписанный список помощника";

// A cache saved this far ahead of the clock was not written by this service.
constexpr int64_t kMaxFutureSeconds = 60;
// bootstrap.json holds the body and signature in Base64 and a little JSON around them.
constexpr size_t kMaxBootstrapFile = (kMaxBootstrapBody + kBootstrapSignatureSize) / 3 * 4 + 4096;

using ojson = nlohmann::ordered_json;
using namespace jsonfield;

}  // namespace

Result<std::string> encodeCenterRoute(const centerRouteCache& cache) {
    ojson j = ojson::object();
    j["owner"] = cache.Owner;
    j["binding"] = cache.Binding;
    j["serial"] = cache.Serial;
    j["saved_at"] = cache.SavedAt;
    // Left out when false, so a cache with a current node has no such key and decodes with the
    // default.
    if (cache.Pending) j["pending"] = true;
    j["channel"] = channelJSON(cache.Channel);
    try {
        // dump throws on text that is not valid UTF-8; the exception is turned into a refusal here
        // and goes no further.
        return j.dump();
    } catch (const std::exception&) {
        return fail(kDamagedRoute);
    }
}

Result<centerRouteCache> decodeCenterRoute(std::string_view text) {
    auto parsed = readJSON(text);
    if (!parsed) return parsed.error();
    const auto& j = *parsed;
    if (auto st = requireObject(j, "route"); !st) return st.error();
    centerRouteCache c;
    int64_t owner = 0;
    // Every field is read into c before the result is looked at, but c is returned only if all of
    // them succeeded.
    auto st = firstFailure({
        readInt(j, "owner", "", owner),
        readText(j, "binding", "", c.Binding),
        readInt(j, "serial", "", c.Serial),
        readInt(j, "saved_at", "", c.SavedAt),
        readBool(j, "pending", "", c.Pending),
    });
    if (!st) return st.error();
    // Checked in 64 bits before the cast: 4294967295 passes, while 4294967296 would wrap to 0 and
    // name root as the owner.
    if (owner < 0 || owner > std::numeric_limits<uint32_t>::max()) return fail("owner: out of range");
    c.Owner = static_cast<uint32_t>(owner);
    // Without a channel the default one stays. That suits a pending cache; for any other,
    // readCenterRoute compares and validates the channel before handing it out.
    if (const auto* ch = present(j, "channel")) {
        auto decoded = decodeChannel(*ch);
        if (!decoded) return decoded.error();
        c.Channel = std::move(*decoded);
    }
    return c;
}

Result<std::string> centerRoutePath(App& app, uint32_t uid) {
    auto dir = credentialsDirectory(app);
    if (!dir) return dir.error();
    return *dir + "/" + std::to_string(uid) + ".center-route";
}

// The path follows from cache.Owner, so a caller chooses whose file is replaced by filling that
// field. Encoding comes before the write, so a cache that cannot be encoded leaves the old file as
// it was.
Status writeCenterRoute(App& app, const centerRouteCache& cache) {
    auto path = centerRoutePath(app, cache.Owner);
    if (!path) return path.error();
    auto text = encodeCenterRoute(cache);
    if (!text) return text.error();
    return writePrivateAtomic(*path, *text, {.tempPrefix = ".center-route-"});
}

Result<centerRouteCache> readCenterRoute(App& app, uint32_t uid, const std::string& token, const bootstrap& b) {
    auto path = centerRoutePath(app, uid);
    if (!path) return path.error();
    auto file = readPrivateFile(*path, kMaxCenterRouteFile, kBadRouteFile);
    // A missing file and one that cannot be opened both mean signing in again; a refused or failed
    // read keeps its own error.
    switch (file.outcome) {
        case PrivateFileRead::Outcome::read: break;
        case PrivateFileRead::Outcome::missing:
        case PrivateFileRead::Outcome::openFailed: return fail(kNoRoute);
        case PrivateFileRead::Outcome::refused:
        case PrivateFileRead::Outcome::readFailed: return file.error;
    }
    auto cache = decodeCenterRoute(file.data);
    if (!cache) return fail(kDamagedRoute);

    const int64_t nowSeconds = unixSeconds(now());
    // With the clock at 1000, a cache saved at 1060 is accepted and one saved at 1061 is stale.
    // The binding ties the file to one token, so a new sign-in does not inherit the old node. The
    // serial is compared only for a cache that is not pending, as a pending one carries 0.
    const bool stale = cache->Owner != uid || cache->Binding != updateTokenBinding(token) || cache->SavedAt < 1 ||
                       cache->SavedAt > nowSeconds + kMaxFutureSeconds || (!cache->Pending && cache->Serial != b.Serial);
    if (stale) {
        (void)::unlink(path->c_str());
        return fail(kStaleRoute);
    }
    // A pending cache names no node yet, so there is no certificate or channel to check; the relay
    // uses the trial channel instead.
    if (!cache->Pending) {
        if (cache->Channel.Certificate != b.ChannelCA) return fail(kForeignCertificate);
        if (auto st = validateCenterChannel(cache->Channel); !st) return st.error();
    }
    return std::move(*cache);
}

Status clearCenterRoute(App& app, uint32_t uid) {
    auto path = centerRoutePath(app, uid);
    if (!path) return path.error();
    // ENOENT counts as success, which lets callers clear without first asking whether a cache
    // exists.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return lastSysError("remove", *path);
    return {};
}

std::string daemonBootstrapPath(const App& app) { return app.stateDir + "/bootstrap.json"; }

// A failed read passes on file.error unchanged, because daemonMinimumSerial looks for ENOENT in
// its code.
Result<signedBootstrap> readDaemonBootstrap(App& app) {
    auto file = readPrivateFile(daemonBootstrapPath(app), kMaxBootstrapFile, kBadBootstrapFile);
    if (!file.ok()) return file.error;
    auto env = decodeSignedBootstrap(std::string_view(file.data));
    if (!env) return fail(kDamagedBootstrap);
    return std::move(*env);
}

Result<int64_t> daemonMinimumSerial(App& app) {
    auto env = readDaemonBootstrap(app);
    if (!env) {
        // Only a list that was never stored leaves the serial open.
        bool missing = env.error().code == ENOENT;
        if (missing) return int64_t{0};
        // Other failures are returned and not read as 0, so a list that exists but cannot be read
        // does not quietly lift the floor.
        return env.error();
    }
    // The serial stays the floor after the list stops verifying (its CA expires,
    // say): otherwise a list that can no longer be used could never be replaced.
    auto body = signedBootstrapBody(*env, bootstrapKeys());
    if (!body) return body.error();
    return body->Serial;
}

// Works in two steps: a snapshot of owner and active index under the mutex, then file reads and
// signature checks without it. The early return is a success and leaves an existing cache alone.
Status saveSelectedCenterRoute(ServiceApp& app) {
    uint32_t owner;
    int active;
    {
        std::lock_guard lk(app.mu);
        if (!app.centerProfileReady || !app.ownerSet) return {};
        owner = app.ownerUID;
        active = app.active;
    }
    // Gathered in one lambda so that each failing step ends at the single clean-up below.
    auto store = [&]() -> Status {
        auto list = app.channels();
        // The list is fetched after the lock was released, so the index from the snapshot is
        // checked against the list as it is now.
        if (!list || active < 0 || static_cast<size_t>(active) >= list->size()) return fail(kNoActiveNode);
        auto credential = readDeviceCredential(app, owner);
        if (!credential) return credential.error();
        if (credential->token.empty()) return fail(kNoCredential);
        auto env = readDaemonBootstrap(app);
        if (!env) return env.error();
        // The floor is 0 because this is the stored list itself. Unlike daemonMinimumSerial, this
        // needs the full verification to pass, since the serial goes into a cache meant for use.
        auto b = verifyBootstrap(*env, 0, bootstrapKeys());
        if (!b) return b.error();
        // Pending keeps its default of false, so this write also ends the pending state left by a
        // sign-in.
        centerRouteCache cache;
        cache.Owner = owner;
        cache.Binding = updateTokenBinding(credential->token);
        cache.Serial = b->Serial;
        cache.SavedAt = unixSeconds(now());
        cache.Channel = (*list)[static_cast<size_t>(active)];
        return writeCenterRoute(app, cache);
    };
    Status st = store();
    // An old cache would keep sending calls through a node that is no longer the selected one. The
    // caller gets the first error, whatever the removal does.
    if (!st) (void)clearCenterRoute(app, owner);
    return st;
}

}  // namespace velor
