/*
 * Adapts the HTTP transport interface to the service's command channel: a request becomes a
 * center_api command with the session's signed list and token, and the command's answer becomes an
 * HTTP reply. Requests for another host or scheme are refused before anything is sent.
 */
#include "helper/account/center_rpc.h"

#include "common/json_reader.h"
#include "helper/account/center_account.h"
#include "helper/app.h"
#include "helper/command.h"
#include "helper/daemon_client.h"

namespace velor {

Result<httpReply> centerRPCRoundTripper::roundTrip(const callContext& ctx, const httpRequest& req) {
    if (req.host != kCenterAPIHost || req.scheme != "https") return fail(kOnlyThroughCurrentNode);
    if (Status st = ctx.err(); !st) return st.error();
    if (req.body.size() > kMaxRelayedBody) return fail("слишком большой запрос API");
    CenterAPICall call;
    call.Method = req.method;
    call.Path = req.target;
    // The text "null" is what a session call without a body serialises to, and the relay refuses a
    // GET to the update paths that carries one.
    if (!req.body.empty() && !(req.method == "GET" && req.body == "null")) {
        auto body = readOrderedJSON(req.body);
        if (!body) return fail("неверное тело запроса API: " + body.error().message);
        call.Body = std::move(*body);
    }
    for (const auto& [name, value] : req.headers) {
        std::string key = canonicalHeaderKey(name);
        // Names are compared in canonical form, so "x-pair-secret" travels as "X-Pair-Secret".
        if ((key == "X-Device-Name" || key == "Idempotency-Key" || key == "X-Pair-Secret") && !value.empty())
            call.Headers[key] = value;
    }
    Command c;
    c.Op = "center_api";
    c.API = std::move(call);
    c.Bootstrap = signedBootstrapJSON(signed_);
    c.Token = token_;
    auto reply = daemonCommand(app_, c);
    if (!reply) return reply.error();
    if (!reply->API) return fail(kServiceTooOld);
    httpReply out;
    out.status = static_cast<int>(reply->API->Status);
    // Invalid UTF-8 is replaced, as dump would otherwise throw.
    out.body = reply->API->Data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // With a limit of 8, a body of 10 bytes keeps its first 8, which may no longer parse; callers
    // must look at truncated.
    if (out.body.size() > req.maxBody) {
        out.body.resize(req.maxBody);
        out.truncated = true;
    }
    return out;
}

}  // namespace velor
