// The calls the relay carries: fixed paths exactly, one identifier segment where
// the table has {id}, the update check's query, and only the profile while the
// route cache is pending.
#include <gtest/gtest.h>

#include <string>

#include "helper/account/center_relay.h"

namespace velor {
namespace {

// Rows of method, path and expected verdict go through one loop, which asks allowedCenterAPI about
// each and compares the answer. The tables differ in the shape of request they cover and in the
// pending flag, false for three of them and true for the last. Refused rows mostly differ from an
// accepted one in a single detail, so a failure points at the rule that moved.
struct Call {
    std::string method;
    std::string path;
    bool allowed;
};

// One pending value applies to the whole table. EXPECT_EQ lets the loop go on after a mismatch,
// and the streamed method and path tell which row failed, since every row reports the same source
// line.
void expectTable(const std::vector<Call>& calls, bool pending) {
    for (const auto& c : calls)
        EXPECT_EQ(allowedCenterAPI(c.method, c.path, pending), c.allowed) << c.method << " " << c.path;
}

// Method and path are judged as a pair and compared as written: GET on the plans passes while POST
// does not, and a lower-case "get" is refused. Nothing is normalised first, so a trailing or
// doubled slash, a fragment or a capital V is a different path. The bare update path fails because
// that call needs its query, while the report call takes none.
TEST(CenterAllowList, FixedPaths) {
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
            {"get", "/v1/profile", false},
            {"GET", "/v1/profile?x=1", false},
            {"GET", "/v1/profile/", false},
            {"GET", "/v1//profile", false},
            {"GET", "/v1/profile#x", false},
            {"GET", "/V1/profile", false},
            {"GET", "/v1/events", false},
            {"POST", "/v1/events", false},
            {"POST", "/v1/app-updates/report?x=1", false},
            {"GET", "/v1/app-updates/macos", false},
        },
        false);
}

// An identifier is one non-empty segment; letters, digits, hyphen and underscore pass, while a
// dot, a percent sign or a space does not. An encoded slash is therefore refused without being
// decoded. The action after the identifier belongs to its own collection: requests take approve,
// inspect and claim, but inspect is refused on codes.
TEST(CenterAllowList, IdentifierSegments) {
    // These two lengths sit on either side of the limit: 160 characters is the longest identifier
    // accepted, 161 the first refused.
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
        false);
}

// The three keys may come in another order, but each must appear exactly once with nothing added,
// not even an empty pair from a stray "&". Both numbers are plain decimals without sign or leading
// zero: 1 and 9999 pass for build, 0100 and 10000 do not. Values are compared undecoded, so
// "arm%36%34" is refused although it decodes to arm64.
TEST(CenterAllowList, UpdateCheckQuery) {
    // The prefix ends in the question mark, so the row with a slash before the query has to spell
    // out its whole path.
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
        false);
}

// The devices read, the sign-in request and the update check here are all accepted in the tables
// above with pending false, so their refusal comes from the flag alone. The profile read must
// still match exactly: adding a query refuses it in this state too.
TEST(CenterAllowList, PendingCacheAdmitsOnlyTheProfileRead) {
    expectTable(
        {
            {"GET", "/v1/profile", true},
            {"POST", "/v1/profile", false},
            {"GET", "/v1/profile?x=1", false},
            {"POST", "/v1/auth/request", false},
            {"GET", "/v1/devices", false},
            {"GET", "/v1/app-updates/macos?build=100&arch=arm64&helper_protocol=10", false},
        },
        true);
}

}  // namespace
}  // namespace velor
