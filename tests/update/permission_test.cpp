// The update permission: the metadata check, the provider call and prepare.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/base64.h"
#include "common/text.h"
#include "feed/feed.h"
#include "helper/update/updater.h"
#include "tests/support/release_maker.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

using nlohmann::ordered_json;
using test::Release;

// This fixed instant is passed to the parser as now and also starts the manual clock, so results
// don't depend on the real time. A permission made here is valid until 1800000060, which is 60
// seconds later.
const SysTime kPermissionNow = SysTime(std::chrono::seconds(1'800'000'000));
// The build the parser is told it runs on. An item must be above it and a delta must start exactly
// from it, so the sample's 13 and 12 fit, while a target of 12 or a base of 11 is refused.
constexpr int64_t kBuild = 12;
const std::string F = feednames::kUpdaterPrefix;

// Changes the first occurrence only. If the text isn't found, the test is marked failed and the
// input comes back unchanged, so a mutation that no longer matches the sample can't pass unnoticed
// as a test of the unmodified offer.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << "no \"" << from << "\"";
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The sample offer's metadata after a change of its JSON.
std::string meta(const std::function<void(ordered_json&)>& change = nullptr, Release r = test::sampleRelease()) {
    // The feed is signed inside releaseMetadata, before the change runs. A change made here
    // therefore touches the JSON around the feed and leaves the signature valid, unless the change
    // edits appcast_xml itself.
    ordered_json j = test::releaseMetadata(r, kPermissionNow);
    // The default is an empty std::function, and calling one throws, so it is tested first.
    if (change) change(j);
    return j.dump();
}
// The sample offer with its feed's signed part changed (and signed again).
std::string metaFeed(const std::function<std::string(std::string)>& changeXML,
                     const std::function<void(ordered_json&)>& change = nullptr, Release r = test::sampleRelease()) {
    // The order matters: the XML is changed first and signed afterwards. The signature then
    // matches the changed text, and a refusal comes from the checks on the content and not from
    // the signature check.
    ordered_json j = test::releaseMetadata(r, test::signFeed(changeXML(test::releaseFeedXML(r))), kPermissionNow);
    if (change) change(j);
    return j.dump();
}

// Handles ASCII letters only, which is enough for a hex digest: the digits pass through unchanged
// and a to f become A to F.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Only the decision differs from the sample offer. For decisions such as current and paused the
// release maker produces a feed without an item and an empty object list, which several rows below
// rely on.
Release withDecision(const std::string& d) {
    Release r = test::sampleRelease();
    r.decision = d;
    return r;
}

// The baseline for the mutation table: if the unmodified offer were refused, the refusals there
// would prove nothing. It also pins the order of the objects, full archive first and delta second,
// because the table addresses them as objects[0] and objects[1].
TEST(ParseUpdateMetadata, AcceptsTheOfferAsMade) {
    Release r = test::sampleRelease();
    auto m = parseUpdateMetadata(meta(), test::testUpdatePublicKey(), kBuild, kPermissionNow);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->Decision, "offer");
    EXPECT_EQ(m->TargetBuild, 13);
    EXPECT_EQ(m->Revision, "1");
    // The limit is kept as Unix seconds, not as a duration: 1800000000 + 60 = 1800000060.
    EXPECT_EQ(m->ValidUntil, unixSeconds(kPermissionNow) + 60);
    EXPECT_EQ(m->Feed, test::signedReleaseFeed(r));
    ASSERT_EQ(m->Objects.size(), 2u);
    // A full archive applies to any base, so its from_build is nullopt and not 0. The 10 is the
    // helper protocol, which has to match in the item as well as in the object.
    EXPECT_EQ(m->Objects[0], (UpdateObject{r.archives[0].sha256, 4096, "full", std::nullopt, 10, r.archives[0].cdnPath()}));
    // The delta's base equals kBuild, the one value the parser accepts for this installation.
    EXPECT_EQ(m->Objects[1].FromBuild, std::optional<int64_t>(12));
    EXPECT_EQ(m->Objects[1].fileName(), "delta.patch");
}

// A value that stands in both the feed and the JSON is changed in both places when a row is aimed
// at that value's own limit. The 128 MiB rows set length and size together: 134217728 is 128 *
// 1024 * 1024 and passes, 134217729 is refused as a bad object. Changing one side only, as with
// length 4095, tests the link between the two instead.
TEST(ParseUpdateMetadata, EveryMutationHasItsText) {
    Release r = test::sampleRelease();
    const std::string fullSHA = r.archives[0].sha256;
    // The notice alone has 256 * 1024 = 262144 bytes, so with the rest of the JSON around it the
    // reply is certain to exceed the limit.
    std::string bigNotice(262144, 'n');
    // This is the full archive's enclosure text as it stands in the feed, with its real signature.
    // It is the text searched for in the row about the 63-byte signature, so it has to follow the
    // release maker's attribute order and spacing exactly.
    std::string sig63 = "length=\"4096\" type=\"application/octet-stream\" " + F + ":edSignature=\"" +
                        r.archives[0].signature + "\"";
    // These three releases go through the release maker as a whole, so feed and object list agree
    // with each other. What is refused is then the set of archives itself: a delta with no full
    // archive, or three objects. The full archive alone is accepted.
    Release onlyDelta = test::sampleRelease();
    onlyDelta.archives.erase(onlyDelta.archives.begin());
    Release three = test::sampleRelease();
    three.archives.push_back(test::makeArchive("delta", 100, 9, 12));
    Release oneFull = test::sampleRelease();
    oneFull.archives.pop_back();

    struct Case {
        const char* name;
        std::string raw;
        const char* want;  // nullptr: accepted
    } cases[] = {
        {"unknown keys are skipped", meta([](ordered_json& j) { j["later"] = {1, 2}; j["objects"][0]["x"] = 1; }),
         nullptr},
        {"valid for exactly 60 s", meta([](ordered_json& j) { j["valid_until"] = unixSeconds(kPermissionNow) + 60; }), nullptr},
        {"an object of exactly 128 MiB",
         metaFeed([](std::string x) { return replaced(x, "length=\"4096\"", "length=\"134217728\""); },
                  [](ordered_json& j) { j["objects"][0]["size"] = 134217728; }),
         nullptr},
        {"a full archive alone", meta(nullptr, oneFull), nullptr},
        {"current without item or objects", meta(nullptr, withDecision("current")), nullptr},
        {"paused without item or objects", meta(nullptr, withDecision("paused")), nullptr},
        {"over 256 KiB", meta([&](ordered_json& j) { j["notice"] = bigNotice; }), "повреждены сведения об обновлении"},
        {"not UTF-8", replaced(meta(), "\"required\":false", "\"required\":false,\"x\":\"\xff\""),
         "повреждены сведения об обновлении"},
        {"not JSON", "{\"schema\":1", "повреждены сведения об обновлении"},
        {"an array", "[]", "повреждены сведения об обновлении"},
        {"schema as text", meta([](ordered_json& j) { j["schema"] = "1"; }), "повреждены сведения об обновлении"},
        {"schema 2", meta([](ordered_json& j) { j["schema"] = 2; }), "повреждены сведения об обновлении"},
        {"schema missing", meta([](ordered_json& j) { j.erase("schema"); }), "повреждены сведения об обновлении"},
        {"valid_until not an integer", meta([](ordered_json& j) { j["valid_until"] = 1.8e9; }),
         "повреждены сведения об обновлении"},
        {"objects not a list", meta([](ordered_json& j) { j["objects"] = ordered_json::object(); }),
         "повреждены сведения об обновлении"},
        {"from_build as text", meta([](ordered_json& j) { j["objects"][1]["from_build"] = "12"; }),
         "повреждены сведения об обновлении"},
        {"size not an integer", meta([](ordered_json& j) { j["objects"][0]["size"] = 4096.5; }),
         "повреждены сведения об обновлении"},
        {"revision with a leading zero", meta([](ordered_json& j) { j["policy_revision"] = "007"; }),
         "разрешение обновления устарело или повреждено"},
        {"revision empty", meta([](ordered_json& j) { j["policy_revision"] = ""; }),
         "разрешение обновления устарело или повреждено"},
        {"revision past 64 bits", meta([](ordered_json& j) { j["policy_revision"] = "18446744073709551616"; }),
         "разрешение обновления устарело или повреждено"},
        {"valid until now", meta([](ordered_json& j) { j["valid_until"] = unixSeconds(kPermissionNow); }),
         "разрешение обновления устарело или повреждено"},
        {"valid for 61 s", meta([](ordered_json& j) { j["valid_until"] = unixSeconds(kPermissionNow) + 61; }),
         "разрешение обновления устарело или повреждено"},
        {"unknown decision", meta([](ordered_json& j) { j["decision"] = "later"; }),
         "неизвестный ответ проверки обновления"},
        {"feed empty", meta([](ordered_json& j) { j["appcast_xml"] = ""; }), "неверный подписанный список обновлений"},
        {"feed not signed", meta([&](ordered_json& j) { j["appcast_xml"] = test::releaseFeedXML(r); }),
         "список обновлений не подписан"},
        {"feed changed after signing",
         meta([](ordered_json& j) { j["appcast_xml"] = replaced(j["appcast_xml"], "Исправления", "Исправлениа"); }),
         "подпись списка обновлений не подтверждена"},
        {"a document type in the signed part",
         metaFeed([](std::string x) { return replaced(x, "<rss ", "<!DOCTYPE rss>\n<rss "); }),
         "внешние описания XML запрещены"},
        {"a walk failure", metaFeed([](std::string x) { return replaced(x, "<item>", "<item><link/>"); }),
         "повреждён список обновлений"},
        {"current with objects",
         meta([&](ordered_json& j) { j["objects"] = test::releaseMetadata(r, kPermissionNow)["objects"]; }, withDecision("current")),
         "запрещённый выпуск присутствует в ответе"},
        {"wait with an item in the feed",
         meta([&](ordered_json& j) { j["appcast_xml"] = test::signedReleaseFeed(r); }, withDecision("wait")),
         "запрещённый выпуск присутствует в ответе"},
        {"offer without an item",
         meta([&](ordered_json& j) { j["appcast_xml"] = test::signedReleaseFeed(withDecision("current")); }),
         "неоднозначный выпуск приложения"},
        {"offer without objects", meta([](ordered_json& j) { j["objects"] = ordered_json::array(); }),
         "неоднозначный выпуск приложения"},
        {"offer with three objects", meta(nullptr, three), "неоднозначный выпуск приложения"},
        {"item build not the target", meta([](ordered_json& j) { j["target_build"] = 14; }),
         "выпуск несовместим или содержит внешние материалы"},
        {"item build not canonical",
         metaFeed([](std::string x) { return replaced(x, ">13<", ">013<"); }),
         "выпуск несовместим или содержит внешние материалы"},
        {"item build not above this one",
         metaFeed([](std::string x) { return replaced(x, ">13<", ">12<"); },
                  [](ordered_json& j) { j["target_build"] = 12; }),
         "выпуск несовместим или содержит внешние материалы"},
        {"item of another helper protocol", metaFeed([](std::string x) { return replaced(x, ">10<", ">9<"); }),
         "выпуск несовместим или содержит внешние материалы"},
        {"fewer objects than enclosures", meta([](ordered_json& j) { j["objects"].erase(1); }),
         "каталог не совпадает с подписанным списком"},
        {"sha256 in capitals", meta([&](ordered_json& j) { j["objects"][0]["sha256"] = upper(fullSHA); }),
         "неверный объект обновления"},
        {"size 0", meta([](ordered_json& j) { j["objects"][0]["size"] = 0; }), "неверный объект обновления"},
        {"one byte over 128 MiB",
         metaFeed([](std::string x) { return replaced(x, "length=\"4096\"", "length=\"134217729\""); },
                  [](ordered_json& j) { j["objects"][0]["size"] = 134217729; }),
         "неверный объект обновления"},
        {"object of another helper protocol", meta([](ordered_json& j) { j["objects"][1]["helper_protocol"] = 9; }),
         "неверный объект обновления"},
        {"the same archive twice", meta([&](ordered_json& j) { j["objects"][1]["sha256"] = fullSHA; }),
         "неверный объект обновления"},
        {"two full archives",
         meta([](ordered_json& j) {
             // Kind and base change together so that the object is well formed as a full archive
             // and the refusal comes from there being two of them.
             j["objects"][1]["kind"] = "full";
             // Keeping the base of 12 here would trigger the rule against a full archive with a
             // base, which has the same error text, and the row would no longer test the
             // duplicate.
             j["objects"][1]["from_build"] = nullptr;
         }),
         "неверный полный архив"},
        {"a full archive with a base", meta([](ordered_json& j) { j["objects"][0]["from_build"] = 12; }),
         "неверный полный архив"},
        {"a delta without a base", meta([](ordered_json& j) { j["objects"][1]["from_build"] = nullptr; }),
         "неверная база изменения"},
        {"a delta from another build", meta([](ordered_json& j) { j["objects"][1]["from_build"] = 11; }),
         "неверная база изменения"},
        {"an unknown kind", meta([](ordered_json& j) { j["objects"][1]["kind"] = "patch"; }), "неверный тип объекта"},
        {"another distribution path", meta([](ordered_json& j) { j["objects"][0]["cdn_path"] = "/app/macos/x/full.zip"; }),
         "неверный путь файла обновления"},
        {"enclosure at another address",
         metaFeed([](std::string x) { return replaced(x, "/full.zip", "/full2.zip"); }),
         "объект не связан с подписью выпуска"},
        {"enclosure of another length",
         metaFeed([](std::string x) { return replaced(x, "length=\"4096\"", "length=\"4095\""); }),
         "объект не связан с подписью выпуска"},
        {"archive signature of 63 bytes",
         metaFeed([&](std::string x) {
             // An Ed25519 signature has 64 bytes. The 63 bytes here encode to 84 base64 characters
             // without padding, so the text decodes cleanly and only its length can be at fault.
             std::string shortSig = base64Encode(std::string(63, 's'));
             return replaced(x, sig63, "length=\"4096\" type=\"application/octet-stream\" " + F + ":edSignature=\"" +
                                           shortSig + "\"");
         }),
         "объект не связан с подписью выпуска"},
        {"delta enclosure from another build",
         metaFeed([](std::string x) { return replaced(x, "deltaFrom=\"12\"", "deltaFrom=\"11\""); }),
         "объект не связан с подписью выпуска"},
        {"only a delta", meta(nullptr, onlyDelta), "полный архив отсутствует"},
    };
    // The expectations inside don't stop the loop, so one run reports each row that fails, and the
    // row's name in the message tells which one.
    for (const auto& c : cases) {
        auto m = parseUpdateMetadata(c.raw, test::testUpdatePublicKey(), kBuild, kPermissionNow);
        if (!c.want) {
            // The streamed part is evaluated only if the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(m) << c.name << ": " << m.error().message;
        } else {
            EXPECT_FALSE(m) << c.name;
            // EXPECT_FALSE continues after a failure, so this test keeps error() from being read
            // when the metadata was accepted by mistake.
            if (!m) {
                EXPECT_EQ(m.error().message, c.want) << c.name;
            }
        }
    }
}

// --- the provider call and prepare ---

class Permission : public ::testing::Test {
protected:
    // The provider is answered by path: the prefix matches the permission request whatever its
    // query is, and other paths get a policy of revision 1. The metadata is built at the time of
    // each call, so setRelease takes effect on the next request without a new answer function.
    void SetUp() override {
        u = test::directUpdater(env);
        env.provider.answer = [this](const test::SeamProvider::Call& c) -> Result<std::string> {
            if (startsWith(c.path, "/v1/app-updates/macos")) return metadata();
            return test::SeamProvider::policyReply("1");
        };
    }
    // Uses the manual clock's current time, not the start time. After an advance of 30 seconds a
    // new permission is valid until 1800000090, so moving the clock doesn't make fresh replies
    // look expired.
    std::string metadata() {
        std::lock_guard lk(mu);
        return test::releaseMetadata(release, now()).dump();
    }
    // Takes the same lock as metadata, so a reply is built from either the old release or the new
    // one, never from a mixture.
    void setRelease(const Release& r) {
        std::lock_guard lk(mu);
        release = r;
    }
    std::string stored() { return test::readFile(env.statePath()); }

    // The order of these members matters. ScopedClock refers to the clock and so comes after it,
    // and the updater comes after the environment it was made from. Destruction runs in reverse,
    // which removes each user before the thing it uses.
    ManualClock clock{kPermissionNow};
    ScopedClock installed{clock};
    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
    std::mutex mu;
    Release release = test::sampleRelease();
};

// Starts from leftovers of earlier failures to show that a successful prepare resets them, and
// then checks the three results together: the reply to the caller, the request that was sent and
// the state that was kept.
TEST_F(Permission, PrepareReturnsTheReplyAndKeepsThePermission) {
    {
        // The inner block releases the lock before prepare runs, because prepare works on these
        // same fields.
        std::lock_guard lk(u->mu);
        u->due = true;
        u->attempts = 3;
        u->lastError = "старая ошибка";
    }
    auto reply = u->prepare(true);
    ASSERT_TRUE(reply) << reply.error().message;
    // Comparing the dumped text pins the order of the keys, which is alphabetical, as well as the
    // values. The caller gets a local feed address and a capability, not the signed feed itself.
    EXPECT_EQ(reply->dump(), "{\"capability\":\"" + std::string(64, 'c') +
                                 "\",\"decision\":\"offer\",\"feed_url\":\"http://127.0.0.1:40483/appcast.xml\","
                                 "\"required\":false,\"target_build\":13}");
    auto calls = env.provider.log();
    // One request is enough for a permission; prepare sends no separate policy request.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    // The query carries the running build and the helper protocol, the same two numbers the parser
    // later holds the reply against.
    EXPECT_EQ(calls[0].path, "/v1/app-updates/macos?build=12&arch=arm64&helper_protocol=10");
    EXPECT_EQ(calls[0].token, "token-1");
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->metadata.Decision, "offer");
    EXPECT_EQ(u->metadata.Feed, test::signedReleaseFeed(release));
    EXPECT_FALSE(u->due);
    EXPECT_EQ(u->attempts, 0);
    EXPECT_EQ(u->lastError, "");
    EXPECT_FALSE(u->checking);
    // The policy is derived from the permission: revision 1, target 13, not required, empty
    // notice, not paused, configured.
    EXPECT_EQ(u->policy, (UpdatePolicy{1, "1", 13, false, "0.1.8", "", false, true}));
    // The revision is held a second time as a number, which lets it be compared by value; as text,
    // "10" would sort before "9".
    EXPECT_EQ(u->revision, 1u);
}

// A paused decision is a successful reply and not an error, and its policy is saved as well.
TEST_F(Permission, PolicyOfAPausedPermissionAndTheStoredFile) {
    Release r = withDecision("paused");
    r.revision = "5";
    r.notice = std::string(3000, 'n');  // a permission's notice has no length limit
    setRelease(r);
    auto reply = u->prepare(false);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["decision"], "paused");
    // The whole file is compared, so a change to its key order or defaults shows up here. The
    // revision appears as the number 5 at the top and as the text "5" inside the policy, and the
    // decision becomes paused:true.
    EXPECT_EQ(stored(), "{\"revision\":5,\"schedule\":{\"minute\":0,\"day\":\"\"},\"policy\":{\"schema\":1,"
                        "\"revision\":\"5\",\"target_build\":13,\"required\":false,\"version\":\"0.1.8\",\"notice\":\"" +
                            std::string(3000, 'n') +
                            "\",\"paused\":true,\"configured\":true},\"auto_update\":false}");
}

// Manual requests come at 0, 30 and 61 seconds. The second is refused, and the third passes
// because it is 61 seconds after the first. It is only 31 seconds after the refused one, so
// neither a refusal nor the automatic requests in between restart the minute.
TEST_F(Permission, ManualRequestsAreLimitedToOneAMinute) {
    ASSERT_TRUE(u->prepare(true));
    clock.advance(std::chrono::seconds(30));
    auto second = u->prepare(true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "повторите проверку позже");
    // Automatic requests have no such limit.
    EXPECT_TRUE(u->prepare(false));
    EXPECT_TRUE(u->prepare(false));
    // 30 + 31 = 61 seconds since the accepted manual request, just past the limit.
    clock.advance(std::chrono::seconds(31));
    EXPECT_TRUE(u->prepare(true));
    // One manual, two automatic and one more manual request make four; the refused one never
    // reached the provider.
    EXPECT_EQ(env.provider.log().size(), 4u);
}

TEST_F(Permission, RefusedBeforeTheProviderIsAsked) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* want;
    } cases[] = {
        {"a download is served", [&] { u->busy = true; }, "повторите проверку позже"},
        {"a request is running", [&] { u->checking = true; }, "повторите проверку позже"},
        {"not configured", [&] { u->listener.reset(), u->setupError = "порт проверки обновлений занят"; },
         "порт проверки обновлений занят"},
    };
    for (const auto& c : cases) {
        // A new updater for each row keeps busy or checking from the previous row from causing the
        // refusal. The arrange functions reach u through the fixture when they run, so they act on
        // this new object.
        u = test::directUpdater(env);
        {
            std::lock_guard lk(u->mu);
            c.arrange();
        }
        auto got = u->prepare(false);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.want) << c.name;
    }
    // The unreachable service is tested apart from the table because it also has to leave the
    // earlier lastError as it was.
    env.service.reachable = false;
    u = test::directUpdater(env);
    {
        std::lock_guard lk(u->mu);
        u->lastError = "прежняя";
    }
    auto got = u->prepare(false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kUpdateNeedsService);
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->lastError, "прежняя") << "a failed probe is not the service's error";
    // The log is never cleared in this test, so this covers the table rows as well as the failed
    // probe.
    EXPECT_TRUE(env.provider.log().empty());
}

// The first permission would have been valid for another 60 seconds. A failed request drops it all
// the same, so its feed can't be used after the provider has refused a new one.
TEST_F(Permission, AFailureClearsTheCurrentPermission) {
    ASSERT_TRUE(u->prepare(false));
    env.provider.answer = [](const test::SeamProvider::Call&) -> Result<std::string> {
        return fail("центр: rate_limited (429)");
    };
    auto got = u->prepare(false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "центр: rate_limited (429)");
    std::lock_guard lk(u->mu);
    EXPECT_TRUE(u->metadata.Feed.empty());
    EXPECT_EQ(u->metadata.ValidUntil, 0);
    EXPECT_EQ(u->lastError, "центр: rate_limited (429)");
}

// Revision 7 is stored, 6 is refused, and 7 with a new notice is accepted. The rule is therefore
// "not lower" and not "higher": a repeat of the same revision may still bring changed text.
TEST_F(Permission, RevisionsNeverGoBack) {
    Release r = test::sampleRelease();
    r.revision = "7";
    setRelease(r);
    ASSERT_TRUE(u->prepare(false));
    std::string before = stored();
    r.revision = "6";
    setRelease(r);
    auto lower = u->prepare(false);
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().message, "политика обновления устарела");
    // The refused reply must not touch the file, not even to write the same policy with a lower
    // number.
    EXPECT_EQ(stored(), before);
    r.revision = "7";
    r.notice = "снова";
    setRelease(r);
    ASSERT_TRUE(u->prepare(false)) << "an equal revision is accepted";
    EXPECT_NE(stored().find("снова"), std::string::npos);
}

TEST_F(Permission, AnAccountChangedBeforeAcceptanceIsRefused) {
    env.provider.answer = [this](const test::SeamProvider::Call&) -> Result<std::string> {
        std::string m = metadata();
        // The token changes while the provider's reply is being made, so the request starts under
        // token-1 and its result arrives under token-2.
        env.account->set("token-2", 1);
        return m;
    };
    // fetchMetadata sees the change first; a fetch seam that does not look shows fresh's own check.
    auto viaProvider = u->prepare(false);
    ASSERT_FALSE(viaProvider);
    EXPECT_EQ(viaProvider.error().message, "учётная запись или выбранный канал изменились");
    // Replacing the fetch seam goes round fetchMetadata and its check, which leaves the later
    // comparison as the one that can refuse. The different error text shows which of the two did.
    u->fetch = [this](const callContext&) -> Result<std::string> {
        std::string m = metadata();
        env.account->set("token-3", 1);
        return m;
    };
    auto direct = u->prepare(false);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "учётная запись изменилась");
    EXPECT_FALSE(std::filesystem::exists(env.statePath())) << "nothing was stored";
}

// The new state is written to disk first and taken over in memory only if that succeeds. Otherwise
// the updater would go by a revision that is lost at the next start.
TEST_F(Permission, AFailedSaveLeavesPolicyAndRevision) {
    std::filesystem::create_directory(env.statePath());  // a rename onto a folder fails
    auto got = u->prepare(false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "не удалось сохранить разрешение обновления");
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->revision, 0u);
    EXPECT_EQ(u->policy, UpdatePolicy{});
}

// Calls fetchMetadata directly, without the checks prepare makes around it. The call count
// separates refusals made before the provider is asked from those made on its result.
TEST_F(Permission, TheProviderCallChecksAccountAndChannel) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* want;
        size_t calls;  // provider calls made
    } cases[] = {
        {"signed out", [&] { env.account->set("", 1); }, "сначала войдите в учётную запись", 0},
        {"no bootstrap", [&] { env.account->set("token-1", 0); }, "сначала войдите в учётную запись", 0},
        {"no session", [&] { env.provider.openError = "обновите системный помощник"; }, "обновите системный помощник", 0},
        {"the service answers another protocol", [&] { env.service.change([](Reply& r) { r.Version = "9"; }); },
         kUpdateNeedsService, 0},
        {"no active channel", [&] { env.service.change([](Reply& r) { r.Active = 2; }); }, kUpdateNeedsService, 0},
        {"the account changes during the call",
         [&] {
             // The provider fails here too, but the change of account is reported: an error that
             // belongs to the earlier account must not be shown to the new one.
             env.provider.answer = [&](const test::SeamProvider::Call&) -> Result<std::string> {
                 env.account->set("token-2", 1);
                 return fail("центр: boom (500)");
             };
         },
         "учётная запись или выбранный канал изменились", 1},
        {"the bootstrap serial changes during the call",
         [&] {
             env.provider.answer = [&](const test::SeamProvider::Call&) -> Result<std::string> {
                 // The token stays the same and only the serial goes from 1 to 2, which already
                 // counts as a change.
                 env.account->set("token-1", 2);
                 return std::string("{}");
             };
         },
         "учётная запись или выбранный канал изменились", 1},
        {"the active channel changes during the call",
         [&] {
             env.provider.answer = [&](const test::SeamProvider::Call&) -> Result<std::string> {
                 // The reply is a success, yet it is dropped because the active index moved from 0
                 // to 1 while the call was running.
                 env.service.change([](Reply& r) { r.Active = 1; });
                 return std::string("{}");
             };
         },
         "учётная запись или выбранный канал изменились", 1},
        {"the provider refuses", [&] {
             env.provider.answer = [](const test::SeamProvider::Call&) -> Result<std::string> {
                 return fail("центр: forbidden (403)");
             };
         },
         "центр: forbidden (403)", 1},
    };
    for (const auto& c : cases) {
        // The environment is shared by the rows, so the log, the provider, the account and the
        // service reply go back to a working state before each arrange. An empty answer is enough
        // here, since the rows that expect a call set their own.
        env.provider.calls.clear();
        env.provider.openError.clear();
        env.provider.answer = nullptr;
        env.account->set("token-1", 1);
        env.service.change([](Reply& r) {
            r.Version = "10";
            r.Active = 0;
        });
        c.arrange();
        auto got = u->fetchMetadata(callContext{});
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.want) << c.name;
        EXPECT_EQ(env.provider.log().size(), c.calls) << c.name;
    }
}

// Active depends on there being a reachable service with a selected channel; whether the tunnel
// runs plays no part, so an update can be checked while disconnected.
TEST_F(Permission, ARunningTunnelIsNotNeeded) {
    env.service.change([](Reply& r) { r.Running = false; });
    auto a = u->active();
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(u->prepare(false));
}

// Each step starts again from a copy of a and changes one thing, so a difference can't come from
// an earlier step.
TEST(SameActiveChannel, ComparesTheChannelsAtTheActiveIndexes) {
    test::SeamService s;
    Reply a = s.reply, b = s.reply;
    EXPECT_TRUE(sameActiveChannel(a, b));
    b.Active = 1;
    EXPECT_FALSE(sameActiveChannel(a, b));
    b = a;
    b.Channels[0].Port = 444;
    EXPECT_FALSE(sameActiveChannel(a, b));
    b = a;
    // After the swap the channel that was at 0 is at 1, and Active follows it. The channel's
    // contents decide, not its position.
    std::swap(b.Channels[0], b.Channels[1]);
    b.Active = 1;
    EXPECT_TRUE(sameActiveChannel(a, b)) << "the same channel at another index";
    b = a;
    b.Version = "9";
    EXPECT_FALSE(sameActiveChannel(a, b));
    b = a;
    // With no active channel there is nothing to compare, so the answer is false although the two
    // lists are equal.
    b.Active = -1;
    EXPECT_FALSE(sameActiveChannel(a, b));
}

}  // namespace
}  // namespace velor

namespace velor {
namespace {

// A user helper without a provider account record reaches no provider.
TEST(ProductionSeams, WithoutAnAccountRecordNoCallIsMade) {
    test::UpdaterEnv env;
    UpdateSeams s;
    // The status seam is filled in so that the service can be reached and the missing account
    // record is what causes the refusal.
    s.status = env.service.probe();
    auto u = std::make_shared<AppUpdater>(env.app, s);
    EXPECT_EQ(u->account, nullptr);
    auto fetched = u->fetchMetadata(callContext{});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "сначала войдите в учётную запись");
    // An account with a token is passed in, but the call is refused all the same: the send needs
    // the account record, not just a token.
    auto sent = u->sendUpdateReport(callContext{}, {"token", 1, nullptr}, "{}");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "сначала войдите в учётную запись");
}

}  // namespace
}  // namespace velor
