// The one-shot migration preflight (-prepare-current-center-route): before a
// new build replaces the installed system service, prove without stopping it
// that the signed-in user still reaches the provider through the node of the
// channel selected now, and store the route cache for that channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/call_context.h"
#include "common/result.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_session.h"
#include "helper/channels.h"
#include "helper/command.h"

namespace velor {

struct App;

inline constexpr const char* kUnsafePreflightFile = "небезопасный файл preflight";

// One reading of the installed state.
struct centerPreflightSnapshot {
    uint32_t Owner = 0;
    std::string Token;
    Channel Selected;  // credential-free, as the service reports it
    velor::bootstrap Bootstrap;
    std::string PreviousSelection;  // id of the channel active in the old service
};

// Opens path without following a link: a regular file of at most limit bytes,
// owned by uid and, when mode is not 0, with exactly those permission bits.
// The open error (errno kept, ENOENT for a missing file) or the refusal.
Result<std::string> readPreflightFile(const std::string& path, size_t limit, uint32_t uid, unsigned mode);

// path absolute and canonical; it and every parent up to the platform's root
// (or "/" for a path outside it) a real directory owned by root and writable by
// neither group nor others.
Status preflightRootParents(const std::string& path);

bool samePreflightBootstrap(const bootstrap& a, const bootstrap& b);
// folder/b.json and b.sig, owned by root, verified with minimum 0.
Result<bootstrap> preflightSignedBootstrap(const std::string& folder);
// The channel to carry over from the old service's status.
Result<Channel> preflightSelectedChannel(const std::string& selectedID, const Reply& status);

struct preflightDependencies {
    std::function<Result<centerPreflightSnapshot>()> snapshot;
    std::function<Result<centerSession>(const callContext&, const std::string& enginePath, const bootstrap&,
                                        const Channel&)>
        open;
    std::string enginePath;
};

Status prepareCurrentCenterRoute(const callContext& ctx, App& app, const preflightDependencies& deps);

Status runSelectedCenterPreflight(const std::string& stagingDir, uint32_t expectedConsoleUID,
                                  const std::string& expectedHelperSHA256, const std::string& channelID);

}  // namespace velor
