// Op "center_api" through a running service: its checks in their order for the
// console user and for root, the route cache's states and the allow-list. A call
// that passes them all ends where the session would open.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/account/service_relay_fixture.h"

namespace velor {
namespace {

using nlohmann::json;
using test::kConsoleUser;
using test::kDeviceToken;
using test::kNodeUnavailable;
using test::RelayService;

// The tests compare these texts for equality with the error field of the service's reply, so a
// change of wording in the service has to be made here too.
const std::string kBadRequest = "неверный запрос API текущей ноды";
const std::string kLoginChanged = "вход изменился";
// Returned when the method or path is refused outright, such as PUT, "/v2/plans" or a path with a
// line break. A well-formed call that is merely not on the list gets kNotAllowed, so the two texts
// show which check stopped the call.
const std::string kBadCall = "неверный путь или метод API";
const std::string kBadHeader = "недопустимый заголовок API";
const std::string kNotAllowed = "операция API недоступна через этот канал";
const std::string kBadUpdateSize = "неверный размер запроса обновления";
const std::string kNoRoute = "нет сохранённой текущей ноды; войдите заново";
const std::string kBadRouteFile = "неверные права кеша текущей ноды";
// One text for several mismatches of the cache: its owner, token binding, save time or list
// serial. In the table of cache states these are the refusals after which the route file is gone.
const std::string kStale = "сохранённая текущая нода устарела или не относится к входу; войдите заново";

// Gives JSON text of exactly the asked length: the two quotes count, so bodyOf(4097) holds 4095
// letters x. A plain x needs no escaping, which keeps the length the same when the parsed value is
// written out again. The argument must be at least 2, or the unsigned subtraction wraps.
std::string bodyOf(size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// Each row spoils one thing in a call that would otherwise pass, so the error text names the check
// that stopped it. Where two checks could refuse, the expected text fixes which comes first:
// "/v2/plans" is not on the allow-list either, yet the answer is the malformed-call error.
TEST_F(RelayService, ChecksInTheirOrderForTheConsoleUserAndRoot) {
    struct Case {
        const char* name;
        // The uid the command is sent as. Root acts for the console user, so its token is held
        // against that user's stored credential, and with nobody at the console the call is
        // refused.
        uid_t peer;
        // It may edit the command, or leave it alone and alter the service's files or the console
        // owner instead.
        std::function<void(json& cmd)> change;  // of a call that passes every check
        std::string error;
    };
    // Signed lists that differ in serial. The cache stored for each row carries serial 1, so
    // sending list(2) makes the cache stale although the list itself verifies.
    auto list = [&](int64_t serial) { return envelope(trial(serial)); };
    const std::vector<Case> cases = {
        {"a call that passes", kConsoleUser, [](json&) {}, kNodeUnavailable},
        {"root for the console user", 0, [](json&) {}, kNodeUnavailable},
        {"no bootstrap", kConsoleUser, [](json& c) { c.erase("bootstrap"); }, kBadRequest},
        {"no call", 0, [](json& c) { c.erase("api"); }, kBadRequest},
        {"no token", kConsoleUser, [](json& c) { c.erase("token"); }, kBadRequest},
        {"a 513-byte token", kConsoleUser, [](json& c) { c["token"] = std::string(513, 't'); }, kBadRequest},
        {"a NUL in the token", 0, [](json& c) { c["token"] = std::string("to\0ken", 6); }, kBadRequest},
        {"root with nobody at the console", 0, [&](json&) { svc.setConsoleOwner(0); },
         "нет пользователя Mac для сохранённого входа"},
        {"another token", kConsoleUser, [](json& c) { c["token"] = "other-token"; }, kLoginChanged},
        {"another token from root", 0, [](json& c) { c["token"] = "other-token"; }, kLoginChanged},
        {"no stored credential", kConsoleUser, [&](json&) { std::filesystem::remove(tokenPath()); }, kLoginChanged},
        {"a stored sign-out", kConsoleUser, [&](json&) { storeToken(""); }, kLoginChanged},
        {"a credential file open to all", kConsoleUser, [&](json&) { ::chmod(tokenPath().c_str(), 0644); },
         "неверные права файла входа"},
        {"PUT", kConsoleUser, [](json& c) { c["api"]["method"] = "PUT"; }, kBadCall},
        {"outside /v1/", kConsoleUser, [](json& c) { c["api"]["path"] = "/v2/plans"; }, kBadCall},
        {"a line break in the path", kConsoleUser, [](json& c) { c["api"]["path"] = "/v1/plans\r\nX: y"; }, kBadCall},
        {"a header of its own", kConsoleUser, [](json& c) { c["api"]["headers"] = {{"Authorization", "Bearer x"}}; },
         kBadHeader},
        {"a header name in another case", kConsoleUser, [](json& c) { c["api"]["headers"] = {{"x-pair-secret", "s"}}; },
         kBadHeader},
        {"a line break in a header value", kConsoleUser,
         [](json& c) { c["api"]["headers"] = {{"X-Pair-Secret", "s\r\nX-Admin: 1"}}; }, kBadHeader},
        {"the three headers", kConsoleUser,
         [](json& c) {
             // All three permitted names go in one call, and the non-ASCII device name shows that
             // a header value need not be plain ASCII.
             c["api"]["headers"] = {{"X-Pair-Secret", "s"}, {"X-Device-Name", "Мой Mac"}, {"Idempotency-Key", "k"}};
         },
         kNodeUnavailable},
        {"a stored list that is no envelope", kConsoleUser,
         [&](json&) { storePrivate(svc.stateDir() + "/bootstrap.json", "[]"); }, "повреждён подписанный список помощника"},
        {"a list older than the stored one", kConsoleUser, [&](json&) { storeList(trial(2)); },
         "начальный список устарел или повреждён"},
        {"a list as old as the stored one", kConsoleUser, [&](json&) { storeList(trial(1)); }, kNodeUnavailable},
        {"a list changed after signing", kConsoleUser,
         [&](json& c) {
             // The space is added after signing, so the signature no longer covers the exact bytes
             // of the body. The envelope around it is still well formed, which leaves the
             // signature check as the one to refuse.
             auto f = test::makeBootstrap(trial());
             f.body += " ";
             c["bootstrap"] = json::parse(test::bootstrapEnvelope(f));
         },
         "подпись начального списка не подтверждена"},
        {"a newer list than the cache's", kConsoleUser, [&](json& c) { c["bootstrap"] = list(2); }, kStale},
        {"a body for the update check", kConsoleUser,
         [](json& c) {
             // This path and query pass the allow-list when no body is sent, so the refusal comes
             // from the body alone; even an empty object counts as one.
             c["api"] = {{"method", "GET"},
                         {"path", "/v1/app-updates/macos?build=100&arch=arm64&helper_protocol=10"},
                         {"body", json::object()}};
         },
         kBadUpdateSize},
        {"an update report of 4097 bytes", kConsoleUser,
         [](json& c) { c["api"] = {{"method", "POST"}, {"path", "/v1/app-updates/report"}, {"body", json::parse(bodyOf(4097))}}; },
         kBadUpdateSize},
        {"an update report of 4096 bytes", kConsoleUser,
         [](json& c) { c["api"] = {{"method", "POST"}, {"path", "/v1/app-updates/report"}, {"body", json::parse(bodyOf(4096))}}; },
         kNodeUnavailable},
        {"a large body elsewhere", kConsoleUser,
         [](json& c) { c["api"] = {{"method", "POST"}, {"path", "/v1/auth/request"}, {"body", json::parse(bodyOf(8192))}}; },
         kNodeUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token and the route cache both lie in this folder, so removing it clears what the
        // previous row did to either. The stored list lies outside it and is removed separately.
        std::filesystem::remove_all(credentials());
        std::filesystem::remove(svc.stateDir() + "/bootstrap.json");
        // Needed after the row that leaves nobody at the console; without it the later rows would
        // run with no console user.
        svc.setConsoleOwner(kConsoleUser);
        storeToken();
        storeRoute(current(trial()));
        json cmd = apiCommand("GET", "/v1/plans", trial());
        // Runs last, after the good files and the good command are in place, so that a row's
        // change is not overwritten.
        c.change(cmd);
        EXPECT_EQ(outcome(svc.command(c.peer, cmd)), c.error);
    }
}

// A stored list past its CA's validity can no longer be used, but its serial
// stays the floor: a valid list of that serial or newer is relayed, an older one
// is refused, and a list whose signature fails keeps failing.
TEST_F(RelayService, AStoredListThatStoppedVerifyingKeepsItsSerialAsTheFloor) {
    test::TestCA old(test::CertWindow{1, 2});
    // Serial 2 leaves room for a list on each side of the floor: 1 is older, 2 equal and 3 newer.
    test::TestBootstrap expired = trial(2);
    // Set before the list is signed, since storeList signs when it stores. The signature therefore
    // covers the expired certificate and is itself good, unlike the forged list below.
    expired.channelCA = old.certPEM();
    struct Case {
        const char* name;
        int64_t serial;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"same serial", 2, kNodeUnavailable},
             {"newer", 3, kNodeUnavailable},
             {"older", 1, "начальный список устарел или повреждён"},
         }) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(credentials());
        storeList(expired);
        storeToken();
        // The cache carries the same serial as the list being sent, so the staleness check has
        // nothing to object to and the "older" row can fail only on the stored floor.
        storeRoute(current(trial(c.serial)));
        EXPECT_EQ(outcome(svc.command(kConsoleUser, apiCommand("GET", "/v1/plans", trial(c.serial)))), c.error);
    }
    auto forged = test::makeBootstrap(expired);
    // One flipped bit spoils the signature while the body stays that of the expired list. The
    // stored list now has both defects, and the expected answer is the signature error, so expiry
    // does not excuse a bad signature.
    forged.signature[5] ^= 1;
    storePrivate(svc.stateDir() + "/bootstrap.json", test::bootstrapEnvelope(forged));
    // A list of serial 3 with a matching cache has just passed in the loop, and the token from
    // there is still stored. The forged stored list is thus the one difference that can cause the
    // refusal.
    storeRoute(current(trial(3)));
    EXPECT_EQ(outcome(svc.command(kConsoleUser, apiCommand("GET", "/v1/plans", trial(3)))),
              "подпись начального списка не подтверждена");
}

// Checks both the answer and what becomes of the route file. A readable cache that does not belong
// to this sign-in, list or time is removed, while one with wrong permissions, a wrong file type,
// broken contents or a refused channel stays where it is.
TEST_F(RelayService, RouteCacheStates) {
    struct Case {
        const char* name;
        // Relies on the credentials folder already existing, because some rows create a folder, a
        // FIFO or a link in it directly.
        std::function<void()> prepare;  // after the credential is stored
        std::string path;                // of the call
        std::string error;
        // Whether something still lies at the route path after the call. A link counts by itself,
        // whatever its target; for the "absent" row false just means that nothing was created.
        bool fileStays;
    };
    // Turns one change into a row's preparation: a good cache is built, altered and stored when
    // the row runs, so its save time is fresh unless the change sets it. The change is captured by
    // value because the returned function outlives this call's parameter.
    auto cache = [&](std::function<void(centerRouteCache&)> change) {
        return [this, change] {
            centerRouteCache c = current(trial());
            change(c);
            storePrivate(routePath(), *encodeCenterRoute(c));
        };
    };
    // Taken once, before the rows run, so the future save time draws nearer as they do: a row
    // reached 5 seconds later sees a stamp 115 seconds ahead, not 120.
    const int64_t now = unixSeconds(std::chrono::system_clock::now());
    // Holds the target of the link row outside the credentials folder, which is wiped before each
    // row.
    test::TempDir elsewhere;
    const std::vector<Case> cases = {
        {"absent", [] {}, "/v1/plans", kNoRoute, false},
        {"current", cache([](centerRouteCache&) {}), "/v1/plans", kNodeUnavailable, true},
        {"pending, the profile read", [&] { storeRoute(pending()); }, "/v1/profile", kNodeUnavailable, true},
        {"pending, another call", [&] { storeRoute(pending()); }, "/v1/plans", kNotAllowed, true},
        {"another user's", cache([](centerRouteCache& c) { c.Owner = 502; }), "/v1/plans", kStale, false},
        {"another token's", cache([](centerRouteCache& c) { c.Binding = updateTokenBinding("other"); }), "/v1/plans",
         kStale, false},
        {"never saved", cache([](centerRouteCache& c) { c.SavedAt = 0; }), "/v1/plans", kStale, false},
        {"saved two minutes ahead", cache([&](centerRouteCache& c) { c.SavedAt = now + 120; }), "/v1/plans", kStale,
         false},
        {"another list's serial", cache([](centerRouteCache& c) { c.Serial = 2; }), "/v1/plans", kStale, false},
        {"another certificate", cache([&](centerRouteCache& c) { c.Channel.Certificate = test::TestCA().certPEM(); }),
         "/v1/plans", "сертификат текущей ноды не совпадает с подписанным списком", true},
        {"a channel the check refuses", cache([](centerRouteCache& c) { c.Channel.Server = "192.168.1.1"; }),
         "/v1/plans", "недопустимый адрес сервера", true},
        {"not JSON", [&] { storePrivate(routePath(), "{\"owner\":"); }, "/v1/plans", "повреждён кеш текущей ноды", true},
        {"mode 0644", [&] {
             // Good contents are stored first, so the mode is the only thing wrong with the file.
             storeRoute(current(trial()));
             ::chmod(routePath().c_str(), 0644);
         }, "/v1/plans", kBadRouteFile, true},
        {"another user's file", [&] {
             // The mode remains 0600 and the contents good; ownership alone makes the service
             // refuse the file, even though the new owner is the console user being served.
             storeRoute(current(trial()));
             ASSERT_EQ(::chown(routePath().c_str(), kConsoleUser, kConsoleUser), 0);
         }, "/v1/plans", kBadRouteFile, true},
        {"a folder", [&] {
             // The folder gets the mode of a good cache file, so it is refused for its type and
             // not for its permissions.
             std::filesystem::create_directory(routePath());
             ::chmod(routePath().c_str(), 0600);
         }, "/v1/plans", kBadRouteFile, true},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(routePath().c_str(), 0600), 0); }, "/v1/plans", kBadRouteFile, true},
        {"over 64 KiB", [&] { storePrivate(routePath(), std::string(65537, ' ')); }, "/v1/plans", kBadRouteFile, true},
        {"a link to a good cache", [&] {
             // The target is a good cache with the right mode, so following the link would let the
             // call through. The expected answer is the one for an absent cache, and the link is
             // left in place.
             const std::string target = elsewhere / "route";
             test::writeFile(target, *encodeCenterRoute(current(trial())));
             ::chmod(target.c_str(), 0600);
             std::filesystem::create_symlink(target, routePath());
         }, "/v1/plans", kNoRoute, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears a folder, FIFO or link left at the route path by the previous row, which a
        // plain rewrite of the cache might not replace.
        std::filesystem::remove_all(credentials());
        storeToken();
        c.prepare();
        EXPECT_EQ(outcome(svc.command(kConsoleUser, apiCommand("GET", c.path, trial()))), c.error);
        EXPECT_EQ(exists(routePath()), c.fileStays);
    }
}

struct Call {
    std::string method;
    std::string path;
    // Speaks of the allow-list alone: true means the call gets as far as the session's opening,
    // where it still fails for want of an engine.
    bool allowed;
};

class RelayAllowList : public RelayService {
protected:
    // Runs a table of calls against one cache state. The route is written again before each call,
    // so whatever a call does to the file cannot change the result of the next. The calls carry no
    // body, so the size limits on update requests do not come into play.
    void expectTable(const std::vector<Call>& calls, const centerRouteCache& cache) {
        storeToken();
        for (const auto& c : calls) {
            storeRoute(cache);
            std::string got = outcome(svc.command(kConsoleUser, apiCommand(c.method, c.path, trial())));
            EXPECT_EQ(got, c.allowed ? kNodeUnavailable : kNotAllowed) << c.method << " " << c.path;
        }
    }
};

// A fixed path has to match as a whole and together with its method: "/v1/profile" passes with
// GET, but a query, a fragment, a trailing slash or a doubled slash makes it a different, refused
// path.
TEST_F(RelayAllowList, FixedPaths) {
    expectTable(
        {
            {"GET", "/v1/plans", true},
            {"GET", "/v1/devices", true},
            {"GET", "/v1/profile", true},
            {"POST", "/v1/pair/codes", true},
            {"POST", "/v1/auth/verify", true},
            {"POST", "/v1/auth/request", true},
            {"POST", "/v1/pair/requests", true},
            {"POST", "/v1/pair/device-code/approve", true},
            {"POST", "/v1/pair/device-code/inspect", true},
            {"POST", "/v1/app-updates/report", true},
            {"POST", "/v1/plans", false},
            {"DELETE", "/v1/profile", false},
            {"GET", "/v1/profile?x=1", false},
            {"GET", "/v1/profile/", false},
            {"GET", "/v1//profile", false},
            {"GET", "/v1/profile#x", false},
            {"GET", "/v1/events", false},
            {"POST", "/v1/events", false},
            {"POST", "/v1/app-updates/report?x=1", false},
            {"GET", "/v1/app-updates/macos", false},
        },
        current(trial()));
}

// An identifier fills exactly one path segment. Letters, digits, "-" and "_" pass; an empty
// segment, a dot, a space or a percent sign does not, so "a%2Fb" is refused as written and cannot
// bring in a second segment. The action after it depends on the kind: requests can be inspected
// and claimed, while codes have no inspect.
TEST_F(RelayAllowList, IdentifierSegments) {
    // The two lengths sit on either side of the limit: 160 characters pass and 161 are refused.
    const std::string id160(160, 'a');
    const std::string id161(161, 'a');
    expectTable(
        {
            {"DELETE", "/v1/devices/dev-1_A9", true},
            {"DELETE", "/v1/devices/" + id160, true},
            {"DELETE", "/v1/devices/" + id161, false},
            {"DELETE", "/v1/devices/", false},
            {"DELETE", "/v1/devices/a.b", false},
            {"DELETE", "/v1/devices/..", false},
            {"DELETE", "/v1/devices/a%2Fb", false},
            {"DELETE", "/v1/devices/a/b", false},
            {"DELETE", "/v1/devices/a?x=1", false},
            {"DELETE", "/v1/devices/a b", false},
            {"GET", "/v1/devices/a", false},
            {"GET", "/v1/pair/requests/r1", true},
            {"GET", "/v1/pair/codes/c1", true},
            {"POST", "/v1/pair/requests/r1/approve", true},
            {"POST", "/v1/pair/codes/c1/approve", true},
            {"POST", "/v1/pair/requests/r1/inspect", true},
            {"POST", "/v1/pair/requests/r1/claim", true},
            {"POST", "/v1/pair/codes/c1/inspect", false},
            {"POST", "/v1/pair/requests/r1/claim/x", false},
            {"POST", "/v1/pair/requests//claim", false},
            {"GET", "/v1/pair/requests/r1/approve", false},
        },
        current(trial()));
}

// The query must hold the three parameters once each, in any order, with nothing added. Numbers
// run from 1 to 9999 without a sign or leading zero, so 9999 passes while 10000, 0100 and +100 do
// not. Values are compared undecoded: "arm%36%34" would decode to arm64 and is still refused, as
// are an empty pair from "&&" and a trailing "&".
TEST_F(RelayAllowList, UpdateCheckQuery) {
    const std::string base = "/v1/app-updates/macos?";
    expectTable(
        {
            {"GET", base + "build=100&arch=arm64&helper_protocol=10", true},
            {"GET", base + "helper_protocol=10&arch=amd64&build=9999", true},
            {"GET", base + "build=1&arch=arm64&helper_protocol=1", true},
            {"GET", base + "build=100&arch=arm64&helper_protocol=010", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=10000", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=0", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=", false},
            {"GET", base + "build=0100&arch=arm64&helper_protocol=10", false},
            {"GET", base + "build=10000&arch=arm64&helper_protocol=10", false},
            {"GET", base + "build=100&arch=x86_64&helper_protocol=10", false},
            {"GET", base + "build=100&arch=arm64", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=10&build=101", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=10&extra=1", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=10&", false},
            {"GET", base + "build=100&&arch=arm64&helper_protocol=10", false},
            {"GET", base + "build&arch=arm64&helper_protocol=10", false},
            {"GET", base + "build=100&arch=arm%36%34&helper_protocol=10", false},
            {"GET", base + "build=+100&arch=arm64&helper_protocol=10", false},
            {"GET", base + "build=100;arch=arm64&helper_protocol=10", false},
            {"GET", base + "build=100&arch=arm64&helper_protocol=10#top", false},
            {"GET", "/v1/app-updates/macos/?build=100&arch=arm64&helper_protocol=10", false},
            {"POST", base + "build=100&arch=arm64&helper_protocol=10", false},
        },
        current(trial()));
}

// The sign-in request, the device list and the update check here all pass with a current cache, so
// their refusal comes from the pending state. The profile path gains no leeway from it: another
// method or an added query is refused as well.
TEST_F(RelayAllowList, APendingCacheAdmitsOnlyTheProfileRead) {
    expectTable(
        {
            {"GET", "/v1/profile", true},
            {"POST", "/v1/profile", false},
            {"GET", "/v1/profile?x=1", false},
            {"POST", "/v1/auth/request", false},
            {"GET", "/v1/devices", false},
            {"GET", "/v1/app-updates/macos?build=100&arch=arm64&helper_protocol=10", false},
        },
        pending());
}

}  // namespace
}  // namespace velor
