// The five update routes of the control socket.
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "helper/account/account_routes.h"
#include "helper/app.h"
#include "helper/update/intent.h"
#include "helper/update/update.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

using http::Request;
using http::Response;
namespace jf = jsonfield;

// A longer body is cut to this length before parsing, so an object still open at byte 4096 fails
// as bad JSON.
constexpr size_t kMaxBody = 4096;


const char* const kPhases[] = {"running", "installing", "downloading", "ready", "failed", "permission_required"};
// Accepted only together with the phase "failed"; handleReport refuses a code beside any other
// phase.
const char* const kFailureCodes[] = {"hash",      "size",        "network",     "cancelled",    "signature",
                                     "permission", "unavailable", "installation", "compatibility"};

template <size_t N>
bool oneOf(const std::string& v, const char* const (&list)[N]) {
    for (const char* x : list)
        if (v == x) return true;
    return false;
}

Response noService() { return Response::text(500, "служба обновлений не запущена"); }

Response handleStatus(UserApp& app, const Request&) {
    // The copied pointer keeps the record alive for the whole request.
    auto u = app.updates;
    if (!u) return noService();
    std::lock_guard lk(u->mu);
    return updateJSONReply(u->statusLocked());
}

Response handlePrepare(UserApp& app, const Request& r) {
    auto u = app.updates;
    if (!u) return noService();
    // Only exactly "0" asks for an automatic check.
    bool manual = r.queryValue("manual") != std::optional<std::string>("0");
    // No lock is held around prepare, unlike statusLocked, which needs mu from its caller.
    return updateJSONReply(u->prepare(manual));
}

Response handlePreferences(UserApp& app, const Request& r) {
    auto u = app.updates;
    if (!u) return noService();
    auto body = decodeUpdateBody(r.body, {{"auto_update", UpdateBodyKind::boolean}});
    // decodeUpdateBody drops null values, so {"auto_update":null} and {} both end here and at()
    // below cannot miss.
    if (!body || !body->count("auto_update")) return Response::text(400, kUpdateBadRequest);
    bool value = body->at("auto_update").get<bool>();
    std::lock_guard lk(u->mu);
    bool old = u->autoUpdate;
    // saveLocked writes what the record holds, so the new value goes in first. If the save fails
    // the old value returns under the same lock, and no other holder of mu sees a preference that
    // was not stored.
    u->autoUpdate = value;
    Status st = u->saveLocked();
    if (!st) u->autoUpdate = old;
    nlohmann::json status = u->statusLocked();
    if (!st) return updateJSONReply(st.error());
    return updateJSONReply(status);
}

Response handleReport(UserApp& app, const Request& r) {
    auto u = app.updates;
    if (!u) return noService();
    auto body = decodeUpdateBody(r.body, {{"phase", UpdateBodyKind::text},
                                          {"target_build", UpdateBodyKind::integer},
                                          {"progress", UpdateBodyKind::integer},
                                          {"failure_code", UpdateBodyKind::text}});
    if (!body) return Response::text(400, kUpdateBadRequest);
    auto text = [&](const char* k) { return body->count(k) ? body->at(k).get<std::string>() : std::string(); };
    // The dereference relies on decodeUpdateBody having let through only values that jf::intValue
    // can read.
    auto integer = [&](const char* k) { return body->count(k) ? *jf::intValue(body->at(k), "") : int64_t{0}; };
    std::string phase = text("phase"), code = text("failure_code");
    int64_t target = integer("target_build"), progress = integer("progress");
    // An absent number arrives here as 0 and passes, so {"phase":"running"} alone is a full
    // report.
    if (target < 0 || target > 9999 || progress < 0 || progress > 100) return Response::text(400, kUpdateBadRequest);
    if (!oneOf(phase, kPhases)) return Response::text(400, "неверный этап");
    bool failed = phase == "failed";
    // "failed" with "hash" passes; "failed" without a code and "ready" with "hash" are both
    // refused.
    if ((failed && !oneOf(code, kFailureCodes)) || (!failed && !code.empty())) return Response::text(400, "неверный код");
    nlohmann::json status;
    {
        // The four fields change under one lock, so a reader holding mu sees the values of a
        // single report, and the reply shows exactly this one.
        std::lock_guard lk(u->mu);
        u->phase = phase;
        u->progress = progress;
        u->failureCode = code;
        u->reportTarget = target;
        status = u->statusLocked();
    }
    // Started once mu is free and on its own thread, so the reply does not wait for the provider.
    // The captured u keeps the record alive until the task ends.
    u->startTask([u](std::stop_token stop) { u->reportAwareness(stop); });
    return updateJSONReply(status);
}

}  // namespace

Response updateJSONReply(const Result<nlohmann::json>& r) {
    if (r) return accountJSON(*r);
    return accountFailure(r.error());
}

Result<std::map<std::string, nlohmann::json>> decodeUpdateBody(std::string_view body,
                                                               std::initializer_list<UpdateBodyKey> keys) {
    auto bad = [] { return fail(kUpdateBadRequest); };
    auto j = readJSON(body.substr(0, kMaxBody));
    if (!j || !(j->is_object() || j->is_null())) return bad();
    std::map<std::string, nlohmann::json> out;
    if (j->is_null()) return out;
    for (auto it = j->begin(); it != j->end(); ++it) {
        const UpdateBodyKey* k = nullptr;
        for (const auto& c : keys)
            if (it.key() == c.name) k = &c;
        // One unknown key refuses the whole body, even if its value is null.
        if (!k) return bad();
        const nlohmann::json& v = it.value();
        // Skipped after the name check but before the kind check: {"phase":null} reads like {},
        // whatever kind the key has.
        if (v.is_null()) continue;
        bool fits = (k->kind == UpdateBodyKind::boolean && v.is_boolean()) ||
                    (k->kind == UpdateBodyKind::text && v.is_string()) ||
                    (k->kind == UpdateBodyKind::integer && jf::intValue(v, ""));
        if (!fits) return bad();
        out[it.key()] = v;
    }
    return out;
}

void registerUpdateRoutes(UserApp& app, http::Router& r) {
    // The handlers keep this pointer, so app must outlive the router.
    UserApp* a = &app;
    r.handle("GET /updates/status", [a](const Request& q) { return handleStatus(*a, q); });
    r.handle("POST /updates/prepare", [a](const Request& q) { return handlePrepare(*a, q); });
    r.handle("POST /updates/intent", [a](const Request& q) { return handleUpdateIntent(*a, q); });
    r.handle("POST /updates/preferences", [a](const Request& q) { return handlePreferences(*a, q); });
    r.handle("POST /updates/report", [a](const Request& q) { return handleReport(*a, q); });
}

}  // namespace velor
