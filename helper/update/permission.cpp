// The update permission: the provider's metadata, checked against the signed
// feed inside it, accepted as the policy, and kept as the current permission.
#include <chrono>
#include <set>

#include "common/base64.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "helper/app.h"
#include "helper/build_number.h"
#include "feed/feed.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

namespace jf = jsonfield;

// Caps the whole raw reply at 256 KiB, tested before any decoding, and one archive's declared size
// at 128 MiB.
constexpr size_t kMaxMetadataBytes = 262144;
constexpr int64_t kMaxObjectBytes = 134217728;

// Uppercase digits are refused, so a digest has one spelling. checkOffer relies on that when it
// looks for duplicates and builds paths and URLs from the digest by plain string comparison.
bool sha256Text(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Judges only JSON shape and field types. A null entry passes and leaves o as constructed; the
// values are checkOffer's business.
bool decodeObject(const nlohmann::json& j, UpdateObject& o) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    return jf::readText(j, "sha256", "", o.SHA) && jf::readInt(j, "size", "", o.Size) &&
           jf::readText(j, "kind", "", o.Kind) && jf::readInt(j, "from_build", "", o.FromBuild) &&
           jf::readInt(j, "helper_protocol", "", o.Protocol) && jf::readText(j, "cdn_path", "", o.CDNPath);
}

// A top-level null also passes with m unchanged, leaving the schema test in parseUpdateMetadata to
// decide. On false, m may be partly filled and must be dropped.
bool decodeMetadata(std::string_view raw, UpdateMetadata& m) {
    auto j = readJSON(raw);
    if (!j || !(j->is_object() || j->is_null())) return false;
    if (j->is_null()) return true;
    if (!jf::readBool(*j, "required", "", m.Required) || !jf::readInt(*j, "target_build", "", m.TargetBuild) ||
        !jf::readText(*j, "version", "", m.Version) || !jf::readText(*j, "notice", "", m.Notice) ||
        !jf::readInt(*j, "schema", "", m.Schema) || !jf::readText(*j, "decision", "", m.Decision) ||
        !jf::readText(*j, "policy_revision", "", m.Revision) || !jf::readInt(*j, "valid_until", "", m.ValidUntil) ||
        !jf::readText(*j, "appcast_xml", "", m.Feed))
        return false;
    // Missing, null and empty lists all end as no objects, the form every decision except "offer"
    // must have.
    if (auto it = j->find("objects"); it != j->end() && !it->is_null()) {
        if (!it->is_array()) return false;
        for (const auto& o : *it) {
            m.Objects.emplace_back();
            if (!decodeObject(o, m.Objects.back())) return false;
        }
    }
    return true;
}

bool knownDecision(const std::string& d) {
    return d == "wait" || d == "offer" || d == "paused" || d == "current" || d == "unsupported";
}

// The offer's objects against the feed's one item.
Status checkOffer(const UpdateMetadata& m, const UpdateFeed& feed, int64_t build) {
    // Two objects can only be one full archive and one delta: the loop below refuses a second full
    // one, and the final check refuses a list without any.
    if (feed.Items.size() != 1 || m.Objects.empty() || m.Objects.size() > 2)
        return fail("неоднозначный выпуск приложения");
    const UpdateFeedItem& item = feed.Items[0];
    auto version = validUpdateBuild(item.Version);
    // The target must be strictly newer: with build 120, a signed item for 120 is refused and 121
    // passes. It must also equal the unsigned target_build, which ties the reply to the signed
    // feed.
    if (!version || *version != m.TargetBuild || *version <= build || item.Protocol != kUpdateHelperProtocol ||
        !item.Notes.empty() || item.Description.find_first_of("<>") != std::string::npos)
        return fail("выпуск несовместим или содержит внешние материалы");
    std::vector<UpdateEnclosure> enclosures{item.Enclosure};
    enclosures.insert(enclosures.end(), item.Deltas.Enclosures.begin(), item.Deltas.Enclosures.end());
    // Equal counts make the match complete both ways. Digests are distinct and part of each URL,
    // so every object needs its own enclosure and no signed enclosure is left without an object.
    if (enclosures.size() != m.Objects.size()) return fail("каталог не совпадает с подписанным списком");

    std::set<std::string> seen;
    bool full = false;
    for (const auto& o : m.Objects) {
        if (!sha256Text(o.SHA) || o.Size < 1 || o.Size > kMaxObjectBytes || o.Protocol != kUpdateHelperProtocol ||
            !seen.insert(o.SHA).second)
            return fail("неверный объект обновления");
        if (o.Kind == "full") {
            if (o.FromBuild || full) return fail("неверный полный архив");
            full = true;
        } else if (o.Kind == "delta") {
            // A delta applies to one base only: on build 120, a delta from 119 is refused.
            if (!o.FromBuild || *o.FromBuild != build) return fail("неверная база изменения");
        } else {
            return fail("неверный тип объекта");
        }
        // The path is recomputed from the digest and file name, so the reply cannot point to
        // another place.
        if (o.CDNPath != "/app/macos/" + o.SHA + "/" + o.fileName()) return fail("неверный путь файла обновления");
        std::string url = std::string(kUpdateArtifactURL) + o.SHA + "/" + o.fileName();
        // A full archive has no base, so it needs an enclosure with an empty From; a delta from
        // 120 needs "120".
        std::string from = o.FromBuild ? std::to_string(*o.FromBuild) : std::string();
        bool bound = false;
        for (const auto& e : enclosures) {
            auto sig = base64Decode(e.Signature);
            // Only the signature's form: the archive itself is checked by the updater.
            if (e.URL == url && e.Length == o.Size && sig && sig->size() == 64 && e.From == from) bound = true;
        }
        if (!bound) return fail("объект не связан с подписью выпуска");
    }
    if (!full) return fail("полный архив отсутствует");
    return {};
}

}  // namespace

// Runs from cheap checks to costly ones: size, encoding, fields and lifetime first, then the
// feed's signature, and only then the feed's contents. A failure at any step yields no metadata at
// all.
Result<UpdateMetadata> parseUpdateMetadata(std::string_view raw, std::string_view key, int64_t build, SysTime t) {
    UpdateMetadata m;
    if (raw.size() > kMaxMetadataBytes || !validUTF8(raw) || !decodeMetadata(raw, m) || m.Schema != 1)
        return fail("повреждены сведения об обновлении");
    int64_t nowSec = unixSeconds(t);
    // A permission lives at most 60 seconds. At second 1000, valid_until may be 1001 to 1060; 1000
    // has expired and 1061 is too far ahead.
    if (!canonicalRevision(m.Revision) || nowSec >= m.ValidUntil || nowSec + 60 < m.ValidUntil)
        return fail("разрешение обновления устарело или повреждено");
    if (!knownDecision(m.Decision)) return fail("неизвестный ответ проверки обновления");
    // From here on only the text returned by the signature check is read, so unsigned parts of
    // m.Feed never reach the XML decoder.
    auto signedPart = verifyAppcastFeed(m.Feed, key);
    if (!signedPart) return signedPart.error();
    if (signedPart->find("<!DOCTYPE") != std::string::npos) return fail("внешние описания XML запрещены");
    UpdateFeed feed;
    if (!decodeUpdateFeed(*signedPart, feed)) return fail("повреждён список обновлений");
    // Even a refusal needs a validly signed feed, but an empty one, so a "paused" or "wait" reply
    // cannot carry a release along.
    if (m.Decision != "offer") {
        if (!m.Objects.empty() || !feed.Items.empty()) return fail("запрещённый выпуск присутствует в ответе");
        return m;
    }
    if (Status st = checkOffer(m, feed, build); !st) return st.error();
    return m;
}

// Of the decisions only "paused" survives in the policy; the others all give Paused = false.
UpdatePolicy policyFromPermission(const UpdateMetadata& m) {
    UpdatePolicy p;
    p.Schema = 1;
    p.Revision = m.Revision;
    p.TargetBuild = m.TargetBuild;
    p.Required = m.Required;
    p.Version = m.Version;
    p.Notice = m.Notice;
    p.Paused = m.Decision == "paused";
    p.Configured = true;
    return p;
}

// Takes a copy of the account and the active channel, asks without holding the account lock, then
// compares both again. A reply that belongs to a former account or channel is dropped.
Result<std::string> AppUpdater::fetchMetadata(const callContext& ctx) {
    static const char* kSignIn = "сначала войдите в учётную запись";
    if (!account) return fail(kSignIn);
    UpdateAccountCopy copy;
    {
        auto lk = account->lock();
        copy = account->copyLocked();
    }
    if (copy.token.empty() || copy.serial == 0) return fail(kSignIn);
    std::string path = "/v1/app-updates/macos?build=" + std::to_string(build) + "&arch=arm64&helper_protocol=10";
    auto session = openSession(ctx, copy);
    if (!session) return session.error();
    auto before = active();
    if (!before) return before.error();
    Result<std::string> reply = (*session)->request(ctx, "GET", path, copy.token, "");
    // This comparison comes before the reply is looked at, so a change is reported even when the
    // request itself failed.
    bool changed;
    {
        auto lk = account->lock();
        changed = account->copyLocked() != copy;
    }
    auto after = active();
    if (changed || !after || !sameActiveChannel(*before, *after))
        return fail("учётная запись или выбранный канал изменились");
    return reply;
}

// Fetches, checks and stores one permission. The account is compared once more here because it
// could change after fetch had made its own comparison.
Result<UpdateMetadata> AppUpdater::fresh(const callContext& ctx) {
    UpdateAccountCopy copy;
    if (account) {
        auto lk = account->lock();
        copy = account->copyLocked();
    }
    auto raw = fetch(ctx);
    if (!raw) return raw.error();
    auto m = parseUpdateMetadata(*raw, key, build, now());
    if (!m) return m.error();
    uint64_t rev = canonicalRevision(m->Revision).value_or(0);  // canonical by the check
    // Held until return, so the account cannot change between this comparison and the save. The
    // order is account lock first, then mu; taking them the other way round elsewhere could
    // deadlock.
    std::unique_lock<std::mutex> alk;
    if (account) {
        alk = account->lock();
        if (account->copyLocked() != copy) return fail("учётная запись изменилась");
    }
    std::lock_guard lk(mu);
    // An equal revision passes, so asking again is harmless: with 7 stored, 7 and 8 are accepted
    // and 6 is refused.
    if (rev < revision) return fail("политика обновления устарела");
    // Kept for the rollback below: after a failed save, memory must not hold a policy newer than
    // the stored one.
    UpdatePolicy oldPolicy = policy;
    uint64_t oldRevision = revision;
    policy = policyFromPermission(*m);
    revision = rev;
    if (!saveLocked()) {
        policy = oldPolicy;
        revision = oldRevision;
        return fail("не удалось сохранить разрешение обновления");
    }
    return m;
}

// Claims the check under mu, fetches with mu released, then publishes the result under mu.
// Meanwhile the checking flag keeps a second call out.
Result<nlohmann::json> AppUpdater::prepare(bool manual) {
    retryListener();
    {
        std::lock_guard lk(mu);
        if (!listener) return fail(setupError);
        // The minute's pause binds manual calls only. It counts from the start of the last
        // admitted one, even if that failed: after a call at 0 s, 59 s is refused and 60 s passes.
        if (checking || busy || (manual && manualAt && steadyNow() - *manualAt < std::chrono::seconds(60)))
            return fail("повторите проверку позже");
        checking = true;
        if (manual) manualAt = steadyNow();
        due = false;
    }
    // Clears the flag on every return path. Its destructor locks mu, so the later lock_guard must
    // stay declared after done: it is then destroyed first, and mu is free again.
    struct Done {
        AppUpdater& u;
        ~Done() {
            std::lock_guard lk(u.mu);
            u.checking = false;
        }
    } done{*this};

    if (auto a = active(); !a) return a.error();
    auto m = fresh(callContext{}.within(std::chrono::seconds(20)));
    std::lock_guard lk(mu);
    // A failed check also withdraws the metadata of an earlier successful one.
    if (!m) {
        metadata = UpdateMetadata{};
        lastError = m.error().message;
        return m.error();
    }
    metadata = *m;
    lastError.clear();
    attemptUntil.reset();
    attempts = 0;
    nlohmann::json reply;  // keys sorted
    reply["capability"] = capability;
    reply["decision"] = metadata.Decision;
    reply["feed_url"] = kUpdateFeedURL;
    reply["required"] = metadata.Required;
    reply["target_build"] = metadata.TargetBuild;
    return reply;
}

}  // namespace velor
