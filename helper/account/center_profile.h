// Installing the provider profile in the system service (op "profile").
#pragma once

#include <cstdint>
#include <vector>

#include "common/call_context.h"
#include "common/result.h"
#include "helper/account/center_relay.h"
#include "helper/channels.h"
#include "helper/command.h"

namespace velor {

struct ServiceApp;

// Refusals of the installation: while a tunnel runs, a request without a list
// or with a token it cannot carry, and a profile that gives no channel (an
// inactive subscription, every node drained).
inline constexpr const char* kProfileEngineRunning = "отключите соединение перед применением профиля";
inline constexpr const char* kBadProfileRequest = "неверный запрос профиля";
inline constexpr const char* kProfileNoAccess = "у учётной записи нет действующего доступа";

// Fetches the personal profile for peer through the relay (sessions opened by
// open, within 50 seconds of ctx), checks it against the command's bootstrap,
// binds the owner, stores the bootstrap and installs the channels, the active
// one as the route cache names it. The installed channels, with their credentials.
Result<std::vector<Channel>> installCenterProfile(ServiceApp& app, const callContext& ctx, uint32_t peer,
                                                  const centerSessionOpener& open, const Command& cmd);

}  // namespace velor
