// The system service's side of relayed provider calls and the per-user route
// cache (credentials/<uid>.center-route): which provider node a signed-in user's
// calls leave through. The cache is written pending at a fresh sign-in, made
// current by a profile read or a channel selection, and removed by any other
// change of the credential.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/call_context.h"
#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_session.h"
#include "helper/channels.h"
#include "helper/command.h"

namespace velor {

struct App;
struct ServiceApp;

inline constexpr size_t kMaxCenterRouteFile = 65536;
// Bodies of the update service's calls are small; anything larger is refused.
inline constexpr size_t kMaxUpdateRequestBody = 4096;

// --- the route cache ---

struct centerRouteCache {
    uint32_t Owner = 0;    // "owner": the user the cache belongs to
    std::string Binding;   // "binding": updateTokenBinding of the token it was written for
    int64_t Serial = 0;    // "serial": of the bootstrap it was written under; 0 while pending
    int64_t SavedAt = 0;   // "saved_at": Unix seconds
    bool Pending = false;  // "pending", omitted when false
    velor::Channel Channel;  // "channel": the current node with its credentials; empty while pending
};

// Compact JSON in field order; fails on text that is not valid UTF-8.
Result<std::string> encodeCenterRoute(const centerRouteCache& cache);
// Typed, depth-bounded decoding; an owner outside 32 bits is refused.
Result<centerRouteCache> decodeCenterRoute(std::string_view text);

// credentials/<uid>.center-route (the folder checked as for the credential).
Result<std::string> centerRoutePath(App& app, uint32_t uid);

// Replaces the owner's cache through a private temporary sibling, flushed to disk
// with its folder; the temporary file is gone again on every way out.
Status writeCenterRoute(App& app, const centerRouteCache& cache);
// The cache of uid, checked: its file, its binding to token, its time and,
// unless pending, the bootstrap's serial and channel CA and the channel itself.
// A stale cache is deleted; one with a foreign certificate stays.
Result<centerRouteCache> readCenterRoute(App& app, uint32_t uid, const std::string& token, const bootstrap& b);
// Deletes credentials/<uid>.center-route; a missing file is no error.
Status clearCenterRoute(App& app, uint32_t uid);

// After the profile is installed, the engine admitted or a channel selected:
// stores the active channel as the owner's current node. Does nothing without a
// ready profile or an owner; any failure removes the cache.
Status saveSelectedCenterRoute(ServiceApp& app);

// --- the service's stored server list ---

// bootstrap.json of the service, read as its private files are.
std::string daemonBootstrapPath(const App& app);
Result<signedBootstrap> readDaemonBootstrap(App& app);
// The lowest serial a bootstrap brought by a command may have: 0 without a
// stored list, else the stored list's serial once its signature holds and its
// body decodes, even when a later check (an expired CA, say) fails.
Result<int64_t> daemonMinimumSerial(App& app);

// --- relayed calls ---

// Whether the relay may carry method and path; while the cache is pending only
// the profile may be read.
bool allowedCenterAPI(std::string_view method, std::string_view path, bool pending);

// Opens the session of one relayed call through channel, with the engine as it
// lies on this machine; openCenterChannelSession in the service. Tests give one
// without an engine, so that the relay's checks run on their own.
using centerSessionOpener = std::function<Result<centerSession>(
    const callContext& ctx, const std::string& enginePath, const bootstrap& b, const Channel& channel)>;

// The body of op "center_api": checks the caller and the call in order (all of
// them before any network activity), then makes it through the caller's current
// node, or the trial node while the cache is pending, within ctx. A provider's
// refusal is a reply with its status; GET /v1/profile rewrites the cache.
Result<CenterAPIReply> daemonCenterAPI(App& app, const callContext& ctx, uint32_t peer,
                                       const centerSessionOpener& open, const Command& cmd);

}  // namespace velor
