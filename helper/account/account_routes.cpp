// The account, pairing, cabinet, bootstrap and diagnostics-action routes of the
// control socket. Requests are checked here, before anything reaches the
// provider; each provider call goes through the account's request.
#include "helper/account/account_routes.h"

#include <map>
#include <optional>
#include <set>

#include "common/json_reader.h"
#include "common/text.h"
#include "helper/account/cabinet.h"
#include "helper/account/center.h"
#include "helper/account/center_account.h"
#include "helper/account/diagnostics.h"
#include "helper/app.h"

namespace velor {

using http::Request;
using http::Response;
using nlohmann::ordered_json;

namespace {

// These limits cut a body before it is parsed; none of them is compared with its length. An object
// not closed within its limit therefore fails as broken JSON.
constexpr size_t kForwardLimit = 8192;
constexpr size_t kSmallLimit = 4096;
constexpr size_t kActionLimit = 512;
constexpr const char* kBadRequest = "неверный запрос";
constexpr const char* kBadPair = "неверная заявка";
constexpr const char* kBadPath = "неверный путь";
constexpr const char* kNoAccount = "учётная запись недоступна";

// The text becomes a plain Error without a provider refusal inside, so accountFailure answers it
// with 400.
Response localRefusal(const char* text) { return accountFailure(Error(text)); }

// The body cut at limit, as one JSON object.
std::optional<ordered_json> bodyObject(const Request& r, size_t limit) {
    auto j = readOrderedJSON(std::string_view(r.body).substr(0, limit));
    if (!j || !j->is_object()) return std::nullopt;
    return std::move(*j);
}

// The named string members of a small body; absent ones are empty, any other
// type fails the whole decoding.
std::optional<std::vector<std::string>> smallBody(const Request& r, std::initializer_list<const char*> names) {
    // The result follows the order of names, and callers index it by position: with {"id", "code",
    // "secret"} the code is element 1. A null member counts as absent, so {"id":"a","code":null}
    // gives "a", "", "", while a number for code refuses the body.
    auto j = bodyObject(r, kSmallLimit);
    if (!j) return std::nullopt;
    std::vector<std::string> out;
    for (const char* name : names) {
        auto it = j->find(name);
        if (it == j->end() || it->is_null()) {
            out.emplace_back();
        } else if (it->is_string()) {
            out.push_back(it->get<std::string>());
        } else {
            return std::nullopt;
        }
    }
    return out;
}

Response statusReply(const char* status) { return accountJSON(ordered_json{{"status", status}}); }

// Success as {"status": word}, else the failure.
Response done(const Status& st, const char* status) { return st ? statusReply(status) : accountFailure(st.error()); }
// The provider's reply text is dropped on success; the application sees the fixed word alone.
Response done(const Result<std::string>& r, const char* status) {
    return r ? statusReply(status) : accountFailure(r.error());
}

// Without a secret the header is left out altogether, not sent empty.
std::map<std::string, std::string> pairSecret(const std::string& secret) {
    if (secret.empty()) return {};
    return {{"X-Pair-Secret", secret}};
}

}  // namespace

// --- replies ---

std::string compactEscapedJSON(std::string_view valid) {
    std::string out;
    out.reserve(valid.size());
    bool inString = false, escaped = false;
    for (char c : valid) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            } else if (c == '<') {
                out += "\\u003c";
                continue;
            } else if (c == '>') {
                out += "\\u003e";
                continue;
            } else if (c == '&') {
                out += "\\u0026";
                continue;
            }
            out += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') inString = true;
        out += c;
    }
    return out.empty() ? "null" : out;
}

Response accountJSON(const Result<std::string>& reply) {
    if (!reply) return accountFailure(reply.error());
    // A blank reply is not parsed, since it would fail as JSON; compactEscapedJSON then turns it
    // into null, and the answer is still 200.
    if (!blank(*reply)) {
        // Parsing only proves that the reply is JSON. The provider's own text is sent on, so large
        // numbers and the order of keys are not altered by a round trip through the parser.
        if (auto parsed = readOrderedJSON(*reply); !parsed) return accountFailure(Error("центр прислал не JSON"));
    }
    return Response::json(200, compactEscapedJSON(*reply));
}

Response accountJSON(const ordered_json& value) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw out of the route.
    return Response::json(200, compactEscapedJSON(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
}

Response accountJSON(const nlohmann::json& value) {
    return Response::json(200, compactEscapedJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

Response accountFailure(const Error& e) {
    // The error is searched for a provider refusal first; with one, its status and code are passed
    // on, otherwise the message goes out with 400.
    if (const centerAPIError* refusal = findCenterAPIError(e)) {
        std::string code = compactEscapedJSON(nlohmann::json(refusal->Code).dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace));
        // The device list is added for device_limit alone, and only if it is JSON other than null.
        // The body is joined by hand because that list is already JSON text; a broken one would
        // spoil the whole reply, so it is left out and the code still goes through.
        bool devices = refusal->Code == "device_limit" && !blank(refusal->Devices) && refusal->Devices != "null" &&
                       readOrderedJSON(refusal->Devices);
        std::string body = devices ? "{\"devices\":" + compactEscapedJSON(refusal->Devices) + ",\"error\":" + code + "}"
                                   : "{\"error\":" + code + "}";
        return Response::json(refusal->Status, std::move(body));
    }
    nlohmann::json j;
    j["error"] = e.message;
    return Response::json(400, compactEscapedJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

bool pairIDLoose(std::string_view id) {
    // The length 6 covers "/", "\", "?", "#", CR and LF. The identifier becomes one segment of a
    // provider path, where these would split the path, begin a query or fragment, or break the
    // line.
    return !id.empty() && id.find_first_of(std::string_view("/\\?#\r\n", 6)) == std::string_view::npos;
}

// The limit counts bytes, not characters: 255 pass and 256 do not.
bool pairIDValid(std::string_view id) { return id.size() <= 255 && pairIDLoose(id); }

// --- routes ---

namespace {

class accountRoutes {
public:
    explicit accountRoutes(UserApp& app) : app_(&app) {}

    // The account is looked up in the app on each call and may be null. The handlers below that
    // use it run behind a null check made in the registered lambda.
    CenterAccount* account() const { return app_->account.get(); }

    // When the application's call, which began about now, must have its answer.
    static MonoTime answerBy() { return steadyNow() + kAccountCallLimit - kReplyMargin; }

    // A JSON object forwarded as the body of one provider call.
    Response forward(const Request& r, const char* method, const char* path, bool acceptToken) const {
        // The deadline is fixed before the body is read, so the time spent on the provider call is
        // taken out of what acceptToken has left.
        const MonoTime by = answerBy();
        auto obj = bodyObject(r, kForwardLimit);
        if (!obj) return localRefusal(kBadRequest);
        // This has to come before the request, so that what it puts into the object is part of the
        // body sent.
        addInstallationID(*app_, path, *obj);
        auto reply = account()->request(method, path, *obj);
        // With acceptToken set, its result replaces the provider's reply, so a token that could
        // not be accepted makes the route fail although the provider had answered.
        if (reply && acceptToken) reply = account()->acceptToken(*reply, by);
        // Recorded after acceptToken, so the diagnostics hold the final outcome, the same one the
        // application receives.
        diagnosticAccountRequest(*app_, path, *obj, reply ? Status{} : Status(fail(reply.error())));
        return accountJSON(reply);
    }

    Response diagnosticsAction(const Request& r) const {
        static const std::set<std::string> kActions = {"plans_open", "cabinet_open", "device_add_open",
                                                       "refresh_requested"};
        auto j = readOrderedJSON(std::string_view(r.body).substr(0, kActionLimit));
        // The order matters: each test makes the next one legal, as get<std::string>() throws on
        // another type. One member exactly is required, so {"action":"plans_open","x":1} is
        // refused.
        bool ok = j && j->is_object() && j->size() == 1 && j->contains("action") && (*j)["action"].is_string() &&
                  kActions.count((*j)["action"].get<std::string>());
        if (!ok) return Response::text(400, "invalid action");
        diagnostic(*app_, "action", Status{}, (*j)["action"].get<std::string>(), -1, -1, {}, 0);
        return accountJSON(ordered_json{{"recorded", true}});
    }

    Response codeStatus(const Request& r) const {
        // A missing id becomes an empty string, which pairIDValid refuses like any other bad one.
        std::string id = r.queryValue("id").value_or("");
        if (!pairIDValid(id)) return localRefusal(kBadPair);
        return accountJSON(account()->request("GET", "/v1/pair/codes/" + pathSegment(id), nullptr));
    }

    Response claim(const Request& r) const {
        // The identifier alone is checked here; a missing code is sent on as an empty string for
        // the provider to judge. The secret travels in a header and stays out of the JSON body.
        auto m = smallBody(r, {"id", "code", "secret"});
        if (!m || !pairIDValid((*m)[0])) return localRefusal(kBadPair);
        return done(account()->request("POST", "/v1/pair/requests/" + pathSegment((*m)[0]) + "/claim",
                                       ordered_json{{"code", (*m)[1]}}, pairSecret((*m)[2])),
                    "claimed");
    }

    Response codeApprove(const Request& r) const {
        // The id names the code in the path, while request_id goes into the body and gets no local
        // check besides being a string.
        auto m = smallBody(r, {"id", "request_id"});
        if (!m || !pairIDValid((*m)[0])) return localRefusal(kBadPair);
        return done(account()->request("POST", "/v1/pair/codes/" + pathSegment((*m)[0]) + "/approve",
                                       ordered_json{{"request_id", (*m)[1]}}),
                    "approved");
    }

    Response inspect(const Request& r) const {
        // Unlike approve, which sends back a fixed word, this passes the provider's reply on to
        // the application.
        auto m = smallBody(r, {"id", "qr_token"});
        if (!m || !pairIDValid((*m)[0])) return localRefusal(kBadPair);
        return accountJSON(account()->request("POST", "/v1/pair/requests/" + pathSegment((*m)[0]) + "/inspect",
                                              ordered_json{{"qr_token", (*m)[1]}}));
    }

    Response approve(const Request& r) const {
        auto m = smallBody(r, {"id", "qr_token"});
        // The loose rule applies here and in pairStatus: an identifier of 300 bytes gets through,
        // while inspect and claim refuse it.
        if (!m || !pairIDLoose((*m)[0])) return localRefusal(kBadPair);
        return done(account()->request("POST", "/v1/pair/requests/" + pathSegment((*m)[0]) + "/approve",
                                       ordered_json{{"qr_token", (*m)[1]}}),
                    "approved");
    }

    Response pairStatus(const Request& r) const {
        const MonoTime by = answerBy();
        std::string id = r.queryValue("id").value_or("");
        if (!pairIDLoose(id)) return localRefusal(kBadPair);
        auto reply = account()->request("GET", "/v1/pair/requests/" + pathSegment(id), nullptr,
                                        pairSecret(r.header("X-Pair-Secret").value_or("")));
        // A successful reply goes through acceptToken on every poll, as a sign-in's reply does in
        // forward, and a failure there is what the application sees.
        if (reply) reply = account()->acceptToken(*reply, by);
        return accountJSON(reply);
    }

    Response cabinet(const Request&) const {
        auto c = account()->cabinet();
        if (!c) return accountFailure(c.error());
        return accountJSON(cabinetJSON(*c));
    }

    Response revokeDevice(const Request& r) const {
        // The id is handed over without a check of its own; revokeCabinetDevice must cope with any
        // value, an empty one included.
        return done(account()->revokeCabinetDevice(r.pathValue("id").value_or("")), "revoked");
    }

    Response importBootstrap(const Request& r) const {
        auto j = bodyObject(r, kSmallLimit);
        const ordered_json* path = nullptr;
        // Three cases: a string is used as the path, an absent or null member leaves path null,
        // and any other type drops the object to give the bad-path answer. path points into j, so
        // j must stay untouched until the string is copied below; the reset happens only where
        // path was not set.
        if (j) {
            auto it = j->find("path");
            if (it != j->end() && it->is_string()) path = &*it;
            else if (it != j->end() && !it->is_null()) j.reset();
        }
        if (!j) return localRefusal(kBadPath);
        auto serial = account()->importBootstrap(path ? path->get<std::string>() : std::string());
        if (!serial) return accountFailure(serial.error());
        return accountJSON(ordered_json{{"serial", *serial}});
    }

    // Registers pattern with a handler that needs the account.
    void add(http::Router& router, const char* pattern, Response (accountRoutes::*h)(const Request&) const) const {
        // The handler holds its own copy, because the object in registerAccountRoutes is gone by
        // the time a request arrives. The copy is one pointer to the app, which must outlive the
        // router.
        accountRoutes self = *this;
        router.handle(pattern, [self, h](const Request& r) {
            // Checked per request and not at registration, so the routes can be registered before
            // an account exists and start to work once there is one.
            if (!self.account()) return localRefusal(kNoAccount);
            return (self.*h)(r);
        });
    }
    void addForward(http::Router& router, const char* pattern, const char* path, bool acceptToken) const {
        accountRoutes self = *this;
        // path is captured as a bare pointer, so it must be a string literal or live as long as
        // the router; the same goes for status in addAction.
        router.handle(pattern, [self, path, acceptToken](const Request& r) {
            if (!self.account()) return localRefusal(kNoAccount);
            return self.forward(r, "POST", path, acceptToken);
        });
    }
    void addAction(http::Router& router, const char* pattern, const char* status,
                   Status (CenterAccount::*action)()) const {
        accountRoutes self = *this;
        router.handle(pattern, [self, status, action](const Request&) {
            if (!self.account()) return localRefusal(kNoAccount);
            // The member pointer lets one handler serve every account action without arguments:
            // the Status it returns becomes the given word or the failure.
            return done((self.account()->*action)(), status);
        });
    }

private:
    UserApp* app_;  // a copy of the routes goes into every handler
};

}  // namespace

void registerAccountRoutes(UserApp& app, http::Router& r) {
    const accountRoutes routes(app);
    // Used during registration only; no handler keeps this pointer.
    const accountRoutes* a = &routes;
    // Registered directly, without the account check, since recording an action needs the app
    // alone and works with no account.
    r.handle("POST /diagnostics/action", [routes](const Request& q) { return routes.diagnosticsAction(q); });
    // The pair-code routes.
    a->addForward(r, "POST /account/pair/codes", "/v1/pair/codes", false);
    a->add(r, "GET /account/pair/code-status", &accountRoutes::codeStatus);
    a->add(r, "POST /account/pair/claim", &accountRoutes::claim);
    a->add(r, "POST /account/pair/code-approve", &accountRoutes::codeApprove);
    // The rest.
    a->add(r, "GET /account/cabinet", &accountRoutes::cabinet);
    a->add(r, "DELETE /account/devices/{id}", &accountRoutes::revokeDevice);
    a->add(r, "POST /account/pair/inspect", &accountRoutes::inspect);
    // statusJSON answers without a request and returns no Status, so it fits none of the helpers
    // and repeats their account check.
    r.handle("GET /account/status", [routes](const Request&) {
        if (!routes.account()) return localRefusal(kNoAccount);
        return accountJSON(routes.account()->statusJSON());
    });
    a->addAction(r, "POST /account/keychain/retry", "retried", &CenterAccount::retryKeychain);
    a->addAction(r, "POST /account/logout", "signed_out", &CenterAccount::logout);
    a->add(r, "POST /account/bootstrap", &accountRoutes::importBootstrap);
    a->addAction(r, "POST /account/apply", "applied", &CenterAccount::apply);
    a->addAction(r, "POST /account/refresh", "refreshed", &CenterAccount::refresh);
    a->addForward(r, "POST /account/auth/request", "/v1/auth/request", false);
    // The one forwarded route whose reply is handed to acceptToken, as a verified sign-in is where
    // a token is expected.
    a->addForward(r, "POST /account/auth/verify", "/v1/auth/verify", true);
    a->addForward(r, "POST /account/pair/requests", "/v1/pair/requests", false);
    a->addForward(r, "POST /account/pair/device-code/inspect", "/v1/pair/device-code/inspect", false);
    a->addForward(r, "POST /account/pair/device-code/approve", "/v1/pair/device-code/approve", false);
    a->add(r, "GET /account/pair/status", &accountRoutes::pairStatus);
    a->add(r, "POST /account/pair/approve", &accountRoutes::approve);
}

}  // namespace velor
