// Relaying a signed-in user's provider call (op "center_api").
#include "helper/account/center_relay.h"

#include "common/json_reader.h"
#include "common/text.h"
#include "helper/account/credential.h"
#include "helper/app.h"

namespace velor {

namespace {

// What the relay says when it refuses a call, in the order it checks.
constexpr const char* kBadRequest = "неверный запрос API текущей ноды";
constexpr const char* kLoginChanged = "вход изменился";
constexpr const char* kBadCall = "неверный путь или метод API";
constexpr const char* kBadHeader = "недопустимый заголовок API";
constexpr const char* kNotAllowed = "операция API недоступна через этот канал";
constexpr const char* kBadUpdateSize = "неверный размер запроса обновления";
constexpr const char* kNodeUnavailable = "выбранная нода недоступна; повторите позже";

constexpr std::string_view kUpdatePaths = "/v1/app-updates/";

bool relayedHeader(const std::string& name) {
    return name == "X-Pair-Secret" || name == "X-Device-Name" || name == "Idempotency-Key";
}

// A call that passed the checks: for whom, under which list and cache, through which channel.
struct RelayedCall {
    uint32_t uid = 0;
    bootstrap list;
    centerRouteCache cache;
    Channel channel;
    std::string body;  // compact JSON; empty without a body
};

Result<RelayedCall> checkRelayedCall(App& app, uint32_t peer, const Command& cmd) {
    if (!cmd.Bootstrap || !cmd.API || cmd.Token.empty() || !validDeviceToken(cmd.Token)) return fail(kBadRequest);
    const CenterAPICall& api = *cmd.API;

    RelayedCall call;
    auto uid = credentialUID(peer);
    if (!uid) return uid.error();
    call.uid = *uid;

    auto stored = readDeviceCredential(app, call.uid);
    if (!stored) return stored.error();
    if (stored->token != cmd.Token) return fail(kLoginChanged);

    const bool knownMethod = api.Method == "GET" || api.Method == "POST" || api.Method == "DELETE";
    if (!startsWith(api.Path, "/v1/") || api.Path.find_first_of("\r\n") != std::string::npos || !knownMethod)
        return fail(kBadCall);
    // Values are checked too: a line break in one would end the header inside
    // the pinned connection and let the caller add headers of its own.
    for (const auto& [name, value] : api.Headers)
        if (!relayedHeader(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail(kBadHeader);

    auto minimum = daemonMinimumSerial(app);
    if (!minimum) return minimum.error();
    auto env = decodeSignedBootstrap(*cmd.Bootstrap);
    if (!env) return env.error();
    auto verified = verifyBootstrap(*env, *minimum, bootstrapKeys());
    if (!verified) return verified.error();
    call.list = std::move(*verified);

    auto cache = readCenterRoute(app, call.uid, cmd.Token, call.list);
    if (!cache) return cache.error();
    call.cache = std::move(*cache);

    if (!allowedCenterAPI(api.Method, api.Path, call.cache.Pending)) return fail(kNotAllowed);
    if (api.Body) {
        try {
            call.body = api.Body->dump();
        } catch (const std::exception&) {
            return fail(kBadRequest);
        }
    }
    if (startsWith(api.Path, kUpdatePaths) &&
        (call.body.size() > kMaxUpdateRequestBody || (api.Method == "GET" && api.Body)))
        return fail(kBadUpdateSize);

    if (call.cache.Pending) {
        auto trial = trialCenterChannel(call.list);
        if (!trial) return trial.error();
        call.channel = std::move(*trial);
    } else {
        call.channel = call.cache.Channel;
    }
    return call;
}

}  // namespace

Result<CenterAPIReply> daemonCenterAPI(App& app, std::chrono::milliseconds, uint32_t peer, const Command& cmd) {
    auto call = checkRelayedCall(app, peer, cmd);
    if (!call) return call.error();
    return fail(kNodeUnavailable);
}

}  // namespace velor
