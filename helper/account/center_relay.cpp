// Relaying a signed-in user's provider call (op "center_api").
#include "helper/account/center_relay.h"

#include "common/clock.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "helper/account/credential.h"
#include "helper/account/profile.h"
#include "helper/app.h"
#include "helper/same_channel.h"
#include "platform/platform.h"

namespace velor {

namespace {

// What the relay says when it refuses a call, in the order it checks.
constexpr const char* kBadRelayRequest = "неверный запрос API текущей ноды";
constexpr const char* kLoginChanged = "вход изменился";
constexpr const char* kBadCall = "неверный путь или метод API";
constexpr const char* kBadHeader = "недопустимый заголовок API";
constexpr const char* kNotAllowed = "операция API недоступна через этот канал";
constexpr const char* kBadUpdateSize = "неверный размер запроса обновления";
constexpr const char* kNodeUnavailable = "выбранная нода недоступна; повторите позже";
constexpr const char* kNodeChanged = "выбранная нода изменилась";
constexpr const char* kNoCurrentNode = "в профиле нет текущей ноды";
constexpr const char* kNodeLeft = "текущая нода больше не входит в профиль";
// The provider answers JSON; anything else is not passed on as if it were.
constexpr const char* kBadReply = "повреждён ответ центра";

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
    if (!cmd.Bootstrap || !cmd.API || cmd.Token.empty() || !validDeviceToken(cmd.Token)) return fail(kBadRelayRequest);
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
            return fail(kBadRelayRequest);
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

// The provider's refusal as the user helper's routes pass it on.
CenterAPIReply refusalReply(const centerAPIError& refusal) {
    CenterAPIReply r;
    r.Status = refusal.Status;
    nlohmann::ordered_json devices = nullptr;
    if (!refusal.Devices.empty()) {
        auto raw = readOrderedJSON(refusal.Devices);
        if (raw) devices = std::move(*raw);
    }
    r.Data = nlohmann::ordered_json::object();
    r.Data["devices"] = std::move(devices);
    r.Data["error"] = refusal.Code;
    return r;
}

// A profile read confirms the current node: while pending, the profile's first
// channel becomes it; otherwise the channel with the cached id, refreshed.
Status confirmCurrentNode(App& app, const RelayedCall& call, const std::string& body) {
    auto profile = decodeCenterProfile(body);
    if (!profile) return profile.error();
    auto channels = profile->channels(call.list);
    if (!channels) return channels.error();
    const Channel* next = nullptr;
    if (call.cache.Pending) {
        if (channels->empty()) return fail(kNoCurrentNode);
        next = &channels->front();
    } else {
        for (const auto& c : *channels) {
            if (c.ID == call.cache.Channel.ID) {
                next = &c;
                break;
            }
        }
        if (!next) return fail(kNodeLeft);
    }
    centerRouteCache cache;
    cache.Owner = call.uid;
    cache.Binding = call.cache.Binding;
    cache.Serial = call.list.Serial;
    cache.SavedAt = unixSeconds(now());
    cache.Channel = *next;
    return writeCenterRoute(app, cache);
}

}  // namespace

Result<CenterAPIReply> daemonCenterAPI(App& app, const callContext& ctx, uint32_t peer,
                                       const centerSessionOpener& open, const Command& cmd) {
    auto checked = checkRelayedCall(app, peer, cmd);
    if (!checked) return checked.error();
    RelayedCall& call = *checked;
    const CenterAPICall& api = *cmd.API;

    std::string body;
    {
        if (!open) return fail(kNodeUnavailable);
        auto session = open(ctx, app.enginePath, call.list, call.channel);
        // Why the node could not be reached stays in the service; the user is told to retry.
        if (!session) return fail(kNodeUnavailable);
        auto sent = centerRequest(ctx, *session, api.Method, api.Path, cmd.Token,
                                  api.Body ? *api.Body : nlohmann::ordered_json(nullptr), api.Headers);
        session->Close();
        if (!sent) {
            const centerAPIError* refusal = findCenterAPIError(sent.error());
            if (!refusal) return sent.error();
            return refusalReply(*refusal);
        }
        body = std::move(*sent);
    }

    if (startsWith(api.Path, kUpdatePaths)) {
        auto again = readCenterRoute(app, call.uid, cmd.Token, call.list);
        if (!again || again->Pending || !sameMigrationChannel(again->Channel, call.channel)) return fail(kNodeChanged);
        auto stored = readDeviceCredential(app, call.uid);
        if (!stored || stored->token != cmd.Token) return fail(kLoginChanged);
    }

    if (api.Method == "GET" && api.Path == "/v1/profile") {
        if (auto st = confirmCurrentNode(app, call, body); !st) return st.error();
    }

    CenterAPIReply reply;
    reply.Status = 200;
    if (blank(body)) {
        reply.Data = nullptr;
    } else {
        auto data = readOrderedJSON(body);
        if (!data) return fail(kBadReply);
        reply.Data = std::move(*data);
    }
    return reply;
}

}  // namespace velor
