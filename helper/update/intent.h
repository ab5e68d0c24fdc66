// The update connection intent (update-intent.json) and what reads and writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "helper/net/http_server.h"
#include "helper/tunnel/autoconnect.h"

namespace velor {

struct App;
struct UserApp;

struct updateConnectionIntent {
    bool Running = false;  // "running"
    int64_t Build = 0;     // "build"
    int64_t UID = 0;       // "uid"
    std::string Channel;   // "channel": the active channel's id
    int64_t Expires = 0;   // "expires": Unix seconds
};

// Compact, keys in the order above.
std::string encodeUpdateIntent(const updateConnectionIntent& in);
Result<updateConnectionIntent> decodeUpdateIntent(std::string_view text);

// For this build and user now: it ends within the next 15 minutes and names a channel.
bool validUpdateIntent(const updateConnectionIntent& in, int64_t build, int64_t uid, SysTime now);

// POST /updates/intent.
http::Response handleUpdateIntent(UserApp& app, const http::Request& r);

// What the restore calls outside itself.
struct intentLinks {
    startupLinks startup;        // egressMark, connectChannel, disconnect
    std::function<void()> sync;  // syncFromDaemon
};
// restoreUpdateIntent with these links and this build setting.
bool restoreUpdateIntent(UserApp& app, intentLinks links, const std::string& buildSetting);
// One restore try, run under startupIntentMu; true when done.
bool restoreAttempt(App& app, const intentLinks& links, const updateConnectionIntent& intent, std::stop_token ctx);

}  // namespace velor
