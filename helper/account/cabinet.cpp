/*
 * Reads the account cabinet from the provider, turns it into JSON, and removes another device of
 * the account. CenterAccount::cabinet opens one session and gives readCabinet a function that
 * sends a GET over it; readCabinet merges the three replies into one accountCabinet and stops at
 * the first failure. A removal passes through the free revokeCabinetDevice, which checks the id
 * and then calls back into CenterAccount::request. Both methods copy the account's state under mu
 * and release it before any call, since openSession and request lock mu themselves.
 */
#include "helper/account/cabinet.h"

#include "common/clock.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "helper/account/center.h"
#include "helper/account/center_account.h"
#include "helper/account/diagnostics.h"

namespace velor {

namespace jf = jsonfield;
using nlohmann::ordered_json;

nlohmann::ordered_json cabinetJSON(const accountCabinet& c) {
    ordered_json j;
    j["allow_server_selection"] = c.AllowServerSelection;
    j["subscription"] = {{"active", c.Subscription.Active},
                         {"plan_id", c.Subscription.PlanID},
                         {"plan_name", c.Subscription.PlanName},
                         {"ends_at", c.Subscription.EndsAt},
                         {"devices_limit", c.Subscription.DevicesLimit}};
    // Set before the loop, so that an account without devices gives an empty array instead of no
    // key.
    j["devices"] = ordered_json::array();
    for (const auto& d : c.Devices)
        j["devices"].push_back({{"id", d.ID},
                                {"name", d.Name},
                                {"platform", d.Platform},
                                {"last_seen_at", d.LastSeenAt},
                                {"current", d.Current}});
    j["plans"] = ordered_json::array();
    for (const auto& p : c.Plans) {
        ordered_json e = {{"id", p.ID},
                          {"name", p.Name},
                          {"price_minor", p.PriceMinor},
                          {"currency", p.Currency},
                          {"period_days", p.PeriodDays},
                          {"devices_limit", p.DevicesLimit}};
        if (p.RenewalPriceMinor != 0) e["renewal_price_minor"] = p.RenewalPriceMinor;
        j["plans"].push_back(std::move(e));
    }
    j["loaded_at"] = c.LoadedAt;
    return j;
}

namespace {

Result<cabinetDevice> decodeDevice(const ordered_json& v, const std::string& where) {
    cabinetDevice d;
    if (Status st = jf::requireObject(v, where); !st) return st.error();
    // Each reader in the braces runs, left to right, before firstFailure picks a result; on a
    // failure the partly filled d is dropped.
    Status st = jf::firstFailure({jf::readText(v, "id", where, d.ID), jf::readText(v, "name", where, d.Name),
                                  jf::readText(v, "platform", where, d.Platform),
                                  jf::readInt(v, "last_seen_at", where, d.LastSeenAt),
                                  jf::readBool(v, "current", where, d.Current)});
    if (!st) return st.error();
    return d;
}

Result<cabinetPlan> decodePlan(const ordered_json& v, const std::string& where) {
    cabinetPlan p;
    if (Status st = jf::requireObject(v, where); !st) return st.error();
    Status st = jf::firstFailure({jf::readText(v, "id", where, p.ID), jf::readText(v, "name", where, p.Name),
                                  jf::readInt(v, "price_minor", where, p.PriceMinor),
                                  jf::readText(v, "currency", where, p.Currency),
                                  jf::readInt(v, "period_days", where, p.PeriodDays),
                                  jf::readInt(v, "devices_limit", where, p.DevicesLimit),
                                  jf::readInt(v, "renewal_price_minor", where, p.RenewalPriceMinor)});
    if (!st) return st.error();
    return p;
}

// The reply's members with the cabinet's keys over the cabinet.
Status mergeInto(accountCabinet& c, const ordered_json& j) {
    // Applied to each reply in full, not just to the member it was asked for: a "plans" list
    // inside the "/v1/profile" reply is taken too, until "/v1/plans" overwrites it. A failure can
    // leave c half merged, so the caller must discard it.
    Status st = jf::firstFailure({jf::readBool(j, "allow_server_selection", "", c.AllowServerSelection),
                                  jf::readInt(j, "loaded_at", "", c.LoadedAt),
                                  jf::readList(j, "devices", "", c.Devices, decodeDevice),
                                  jf::readList(j, "plans", "", c.Plans, decodePlan)});
    if (!st) return st;
    // Only the first reply has to hold a subscription; a later one without it leaves the values
    // already read.
    if (const ordered_json* s = jf::present(j, "subscription")) {
        if (Status obj = jf::requireObject(*s, "subscription"); !obj) return obj;
        cabinetSubscription& sub = c.Subscription;
        return jf::firstFailure({jf::readBool(*s, "active", "subscription", sub.Active),
                                 jf::readText(*s, "plan_id", "subscription", sub.PlanID),
                                 jf::readText(*s, "plan_name", "subscription", sub.PlanName),
                                 jf::readInt(*s, "ends_at", "subscription", sub.EndsAt),
                                 jf::readInt(*s, "devices_limit", "subscription", sub.DevicesLimit)});
    }
    return {};
}

// The id becomes the last segment of a request path, so only 1 to 128 ASCII letters, digits, "-"
// and "_" pass: "a/b" fails at the slash, and an empty id would address the whole device list.
bool deviceIDValid(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char ch : id) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<accountCabinet> readCabinet(const cabinetRead& read) {
    accountCabinet c;
    static const std::pair<const char*, const char*> kReads[] = {
        {"/v1/profile", "subscription"}, {"/v1/devices", "devices"}, {"/v1/plans", "plans"}};
    for (const auto& [path, member] : kReads) {
        auto body = read(path);
        if (!body) return body.error();
        auto j = readOrderedJSON(*body);
        // A reply that is not a JSON object counts as partial, like one lacking its member; a
        // member of the wrong type is reported as invalid below.
        if (!j || !j->is_object() || !jf::present(*j, member)) return fail(kCabinetPartial);
        if (!mergeInto(c, *j)) return fail(kCabinetInvalid);
    }
    // Set after the loop, so that the local clock replaces any "loaded_at" a reply carried.
    c.LoadedAt = unixSeconds(now());
    return c;
}

Status revokeCabinetDevice(const std::string& id, const std::string& currentDeviceID,
                           const std::function<Status(const std::string& path)>& remove) {
    // Without a current id the comparison below could not recognise this device. With current
    // "abc", id "abc" is refused and "abd" goes on to remove("/v1/devices/abd").
    if (currentDeviceID.empty()) return fail(kSignInFirst);
    if (!deviceIDValid(id)) return fail(kBadDevice);
    if (id == currentDeviceID) return fail(kRemoveElsewhere);
    return remove("/v1/devices/" + id);
}

// --- the account's ---

Result<accountCabinet> CenterAccount::cabinet() {
    bootstrap b;
    std::string tok;
    {
        std::lock_guard lk(mu);
        b = list;
        tok = token;
    }
    // Checked before the session is opened: without a token openSession would turn to the trial
    // channel.
    if (tok.empty()) return fail(kSignInFirst);
    if (b.Serial == 0) return fail(kNoBootstrapForCabinet);
    callContext ctx = callContext{}.within(kCenterCallLimit);
    auto session = openSession(ctx, b);
    if (!session) return session.error();
    auto c = readCabinet(
        [&](const std::string& path) { return centerRequest(ctx, *session, "GET", path, tok, nullptr); });
    // Closed before the result is looked at, so a failed read ends the session too.
    session->Close();
    return c;
}

Status CenterAccount::revokeCabinetDevice(const std::string& id) {
    bool signedIn;
    std::string current;
    {
        std::lock_guard lk(mu);
        signedIn = !token.empty();
        current = profile.DeviceID;
    }
    // Returns before the diagnostic, so an attempt while signed out is not recorded. One made with
    // a token but an empty DeviceID is refused by the free function and is recorded.
    if (!signedIn) return fail(kSignInFirst);
    // The velor:: is needed: inside this method the bare name finds the member, which takes one
    // argument.
    Status st = velor::revokeCabinetDevice(id, current, [this](const std::string& path) -> Status {
        auto r = request("DELETE", path, nullptr);
        if (!r) return r.error();
        return {};
    });
    diagnostic(app, "device_action", st, "remove", -1, -1, {}, 0);
    return st;
}

}  // namespace velor
