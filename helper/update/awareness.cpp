// Awareness: the reports that keep the provider told of this installation's
// update state, the policy each accepted reply carries, and the status the
// application polls.
#include <chrono>

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/token_binding.h"
#include "helper/app.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

namespace jf = jsonfield;

// Sends the provider a numbered report of the updater's state about once a minute and adopts the
// update policy carried by the reply. awarenessLoop drives reportAwareness, which copies the
// account, has pendingReportLocked build or reuse a body, sends it with no lock held, then retakes
// the locks to check and save the outcome. A new policy stays in memory only if saveLocked
// succeeds, and loadAwareness reads the stored one back. The mutex mu guards this state, and
// pendingReportLocked and statusLocked expect their caller to hold it.
constexpr size_t kMaxPolicyReply = 4096;
constexpr size_t kMaxPolicyVersion = 32;
constexpr size_t kMaxPolicyNotice = 2048;
constexpr const char* kBadPolicy = "повреждена политика обновлений";
constexpr const char* kStalePolicy = "политика обновления устарела";
constexpr const char* kReportPath = "/v1/app-updates/report";

bool decodePolicy(const nlohmann::json& j, UpdatePolicy& p) {
    // Null is valid and leaves p as the caller made it. A failed read further down can leave p
    // half filled, so both callers drop it on false.
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    return jf::readInt(j, "schema", "", p.Schema) && jf::readText(j, "revision", "", p.Revision) &&
           jf::readInt(j, "target_build", "", p.TargetBuild) && jf::readBool(j, "required", "", p.Required) &&
           jf::readText(j, "version", "", p.Version) && jf::readText(j, "notice", "", p.Notice) &&
           jf::readBool(j, "paused", "", p.Paused) && jf::readBool(j, "configured", "", p.Configured);
}

// All four keys of updates.json.
struct StoredState {
    uint64_t revision = 0;
    UpdateSchedule schedule;
    UpdatePolicy policy;
    bool autoUpdate = false;
};

std::optional<StoredState> decodeStoredState(std::string_view text) {
    auto j = readJSON(text);
    if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
    StoredState s;
    if (j->is_null()) return s;
    if (!jf::readUint(*j, "revision", "", s.revision) || !jf::readBool(*j, "auto_update", "", s.autoUpdate))
        return std::nullopt;
    if (auto it = j->find("schedule"); it != j->end() && !it->is_null()) {
        if (!it->is_object() || !jf::readInt(*it, "minute", "", s.schedule.Minute) ||
            !jf::readText(*it, "day", "", s.schedule.Day))
            return std::nullopt;
    }
    // One bad key rejects the whole file, and loadAwareness then keeps the values it had instead
    // of mixing in a few decoded ones.
    if (auto it = j->find("policy"); it != j->end() && !decodePolicy(*it, s.policy)) return std::nullopt;
    return s;
}

// The policy of a provider's reply to a report, checked except for its revision.
std::optional<UpdatePolicy> replyPolicy(std::string_view reply) {
    if (reply.size() > kMaxPolicyReply) return std::nullopt;
    auto j = readJSON(reply);
    if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
    UpdatePolicy p;
    if (j->is_object()) {
        if (auto it = j->find("policy"); it != j->end() && !decodePolicy(*it, p)) return std::nullopt;
    }
    // Target builds 0 to 9999 pass. The text limits count bytes, so a version of 17 Cyrillic
    // letters (34 bytes in UTF-8) is already too long.
    if (p.Schema != 1 || p.TargetBuild < 0 || p.TargetBuild > 9999 || p.Version.size() > kMaxPolicyVersion ||
        p.Notice.size() > kMaxPolicyNotice)
        return std::nullopt;
    return p;
}

}  // namespace

void AppUpdater::loadAwareness() {
    if (auto text = readOwnFileUpTo(statePath(), kMaxUpdateStateBytes + 1)) {
        if (auto s = decodeStoredState(*text)) {
            std::lock_guard lk(mu);
            revision = s->revision;
            schedule = s->schedule;
            policy = s->policy;
            autoUpdate = s->autoUpdate;
        }
    }
    // The identifier is drawn afresh here and is not part of the stored state. If no random bytes
    // come, instance is left alone, and reportAwareness sends nothing while it is empty.
    unsigned char b[16];
    if (randomBytes(b, sizeof b)) {
        std::lock_guard lk(mu);
        instance = toHex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
    }
}

void AppUpdater::awarenessLoop(std::stop_token stop) {
    for (;;) {
        reportAwareness(stop);
        unsigned char b = 0;
        // The wait is 60 to 70 seconds: b = 255 gives 255 % 11 = 2, so 62. Without random bytes it
        // is a plain 60.
        if (!randomBytes(&b, 1)) b = 0;
        if (!sleepFor(std::chrono::seconds(60 + b % 11), stop)) return;
    }
}

std::string AppUpdater::pendingReportLocked(const std::string& binding) {
    // Identifier, counter and unsent body change together with the token binding, so a body
    // prepared under one token is not sent under another. If random bytes fail, the binding stays
    // as it was and the next call tries again.
    if (binding != reportBinding) {
        unsigned char b[16];
        if (!randomBytes(b, sizeof b)) {
            lastError = "не удалось защитить отчёт обновления";
            return "";
        }
        instance = toHex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
        reportBinding = binding;
        sequence = 0;
        pendingReport.reset();
    }
    // A body not yet acknowledged is sent again unchanged, with its old sequence number. State
    // that changed meanwhile waits for the next report.
    if (pendingReport) return *pendingReport;
    // Sequence 1 reports a neutral start (running, no progress, target or failure) whatever the
    // members hold; their real values go out from sequence 2 on.
    bool first = sequence == 0;
    ++sequence;
    nlohmann::json j;  // keys sorted
    j["arch"] = "arm64";
    j["auto_update"] = autoUpdate;
    j["build"] = build;
    j["failure_code"] = first ? std::string() : failureCode;
    j["helper_protocol"] = kUpdateHelperProtocol;
    j["instance_id"] = instance;
    j["phase"] = first ? std::string("running") : phase;
    j["platform"] = "macos";
    j["progress"] = first ? 0 : progress;
    j["sequence"] = sequence;
    j["target_build"] = first ? 0 : reportTarget;
    j["version"] = updateVersion;
    pendingReport = compactJSON(j);
    return *pendingReport;
}

Result<std::string> AppUpdater::sendUpdateReport(const callContext& ctx, const UpdateAccountCopy& copy,
                                                 const std::string& body) {
    if (body.empty()) return fail("отчёт обновления недоступен");
    auto session = openSession(ctx, copy);
    if (!session) return session.error();
    return (*session)->request(ctx, "POST", kReportPath, copy.token, body);
}

void AppUpdater::reportAwareness(std::stop_token stop) {
    if (!account) return;
    UpdateAccountCopy copy;
    {
        auto lk = account->lock();
        copy = account->copyLocked();
    }
    std::string body;
    {
        std::lock_guard lk(mu);
        if (copy.token.empty() || copy.serial == 0 || instance.empty() || reporting) return;
        reporting = true;
        body = pendingReportLocked(updateTokenBinding(copy.token));
    }

    const callContext ctx = callContext{stop}.within(std::chrono::seconds(20));
    Result<std::string> reply = reportRequest ? reportRequest(ctx, copy, body) : sendUpdateReport(ctx, copy, body);

    // The account lock comes before mu. Both stay held to the end, so the account cannot change
    // between the comparison below and the save.
    auto alk = account->lock();
    std::lock_guard lk(mu);
    reporting = false;
    if (account->copyLocked() != copy) return;  // another account: the outcome is not its
    if (!reply) {
        lastError = reply.error().message;
        return;
    }
    auto p = replyPolicy(*reply);
    if (!p) {
        lastError = kBadPolicy;
        return;
    }
    auto rev = canonicalRevision(p->Revision);
    // A revision may repeat but not go back: with 7 stored, 7 is accepted and 6 is refused.
    if (!rev || *rev < revision) {
        lastError = kStalePolicy;
        return;
    }
    UpdatePolicy oldPolicy = policy;
    uint64_t oldRevision = revision;
    policy = *p;
    revision = *rev;
    // saveLocked takes no arguments, so the new values must already be in the members and are put
    // back if it fails. The pending report then also stays, to be sent again.
    if (Status st = saveLocked(); !st) {
        policy = oldPolicy;
        revision = oldRevision;
        lastError = st.error().message;
        return;
    }
    pendingReport.reset();
    lastChecked = unixSeconds(now());
    due = policy.Configured && !policy.Paused && build < policy.TargetBuild;
    lastError.clear();
}

nlohmann::json AppUpdater::statusLocked() const {
    nlohmann::json j;  // keys sorted
    j["configured"] = listener != nullptr;
    // A target of 0 lets the stored flag through as it is. Otherwise the build is compared again,
    // so build 120 with target 120 reads as not due even if the flag is still set.
    j["due"] = due && (policy.TargetBuild == 0 || build < policy.TargetBuild);
    j["error"] = lastError;
    j["required"] = policy.Required && build < policy.TargetBuild;
    j["target_build"] = policy.TargetBuild;
    j["version"] = policy.Version;
    j["notice"] = policy.Notice;
    j["paused"] = policy.Paused;
    j["auto_update"] = autoUpdate;
    j["phase"] = phase;
    j["progress"] = progress;
    j["last_checked_at"] = lastChecked;
    return j;
}

}  // namespace velor
