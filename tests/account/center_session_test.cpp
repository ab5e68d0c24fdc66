// Provider API calls on loopback: the session's client dials a SOCKS5 stand-in
// that carries the API's address to the fake provider, so the pin, the
// request's shape, the reply's cap and the provider's refusals are checked
// end to end without an engine; the private engine's own life (start, the
// wait for its port, cancellation, Close) runs with stand-in engines and the
// real one.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"
#include "helper/account/center_session.h"
#include "tests/account/session_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/fake_socks.h"
#include "tests/support/golden.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Exercises centerRequest, dialCenterSOCKS, pinnedTLS and openCenterChannelSession against local
// servers. A request is checked first, then passes the SOCKS5 proxy with kSecret, then a TLS
// handshake that must match the pinned key, and only then reaches the fake provider, so a test can
// show where a call stopped by counting connects, connections and requests. Time limits live in
// the process-wide centerSessionLimits, which tests shorten behind a guard that restores them.
// Engine tests point TMPDIR at their own folder and afterwards look for leftover processes and
// session folders.
const std::string kSecret = "secret";

// The provider behind a SOCKS5 stand-in, and a session whose client goes through both.
struct Rig {
    // Declared ahead of socks because the constructor reads api.port to set up forwarding, and
    // members are initialised in this order.
    test::FakeProvider api{std::vector<std::string>{"node"}};
    test::FakeSocks socks;
    centerSession session;

    // Without an argument the pin is the fake provider's own key; a test passes another
    // fingerprint to get a mismatch.
    explicit Rig(std::string fingerprint = "") : socks(forwardTo(api.port("node"))) {
        auto tls = pinnedTLS(fingerprint.empty() ? api.fingerprint() : fingerprint);
        EXPECT_TRUE(tls) << tls.error().message;
        session.client = privateCenterClient(socks.port(), kSecret, *tls);
    }
    static test::FakeSocksOptions forwardTo(int port) {
        test::FakeSocksOptions o;
        o.password = kSecret;
        // The client asks for the API's fixed address, and this entry leads that CONNECT to
        // whatever port the fake provider listens on.
        o.forward = {{"127.0.0.1:40482", port}};
        return o;
    }
    Result<std::string> get(const std::string& path, const std::string& token = "") {
        return centerRequest({}, session, "GET", path, token, nullptr);
    }
};

// Puts the session limits back after a test changed them.
struct LimitsGuard {
    centerLimits saved = centerSessionLimits();
    // Runs on every way out of a test, including the early return of a failed ASSERT, so short
    // limits do not reach the next test.
    ~LimitsGuard() { centerSessionLimits() = saved; }
};

TEST(CenterRequest, ProfileThroughThePinnedKey) {
    Rig rig;
    rig.api.setProfile({}, "CA");
    std::string token = rig.api.signIn("user@example.com");
    auto r = rig.get("/v1/profile", token);
    ASSERT_TRUE(r) << r.error().message;
    auto profile = nlohmann::json::parse(*r);
    EXPECT_EQ(profile["certificate"], "CA");
    EXPECT_FALSE(profile["device_id"].get<std::string>().empty());

    auto seen = rig.api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].tls);
    EXPECT_EQ(seen[0].node, "node");
    EXPECT_EQ(seen[0].body, "null");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:40482");
    EXPECT_EQ(rig.api.violations(), std::vector<std::string>{});
    // An IPv4 CONNECT to the API's address, nothing else.
    EXPECT_EQ(rig.socks.lastTarget(), "127.0.0.1:40482");
}

TEST(CenterRequest, BodiesAndExtraHeadersAsSent) {
    Rig rig;
    nlohmann::ordered_json body = {{"email", "a@b.example"}, {"note", "<&>"}};
    auto r = centerRequest({}, rig.session, "POST", "/v1/auth/request", "", body, {{"x-pair-secret", "s-1"}});
    ASSERT_TRUE(r) << r.error().message;
    auto seen = rig.api.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Parsing first leaves the escaping of < > & open; ordered_json still compares the order of
    // the keys.
    EXPECT_EQ(nlohmann::ordered_json::parse(seen[0].body), body);
    EXPECT_EQ(seen[0].header("X-Pair-Secret"), "s-1");
    EXPECT_EQ(seen[0].header("Authorization"), "");  // no token, no header
    EXPECT_EQ(rig.api.violations(), std::vector<std::string>{});
}

TEST(CenterRequest, JSONTextGoesAsGivenNotAsAString) {
    Rig rig;
    std::string token = rig.api.signIn("user@example.com");
    // Keys out of sorted order and white space a second encoding would drop.
    const std::string report = R"({"phase":"running", "arch":"arm64","build":12})";
    // Given to centerRequest, this text would become a JSON string value with quotes around it;
    // centerRequestText sends its bytes unchanged.
    auto r = centerRequestText({}, rig.session, "POST", "/v1/app-updates/report", token, report);
    ASSERT_TRUE(r) << r.error().message;
    auto seen = rig.api.requestsTo("/v1/app-updates/report");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, report);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(rig.api.violations(), std::vector<std::string>{});
}

// A different key, an expired certificate and an old protocol version all end the handshake, so
// the bearer token is not sent.
TEST(CenterRequest, TheKeyIsJudgedBeforeAnyByteOfTheRequest) {
    struct Case {
        test::FakeTLS mode;
        std::string want;  // the whole text, or a prefix ending in ": "
    } cases[] = {
        {test::FakeTLS::otherKey, kCenterCertificateRefused},
        {test::FakeTLS::expiredLeaf, kCenterCertificateRefused},
        {test::FakeTLS::tls12Only, "tls: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Rig rig;
        rig.api.setTLS(c.mode);
        auto r = rig.get("/v1/profile", rig.api.signIn("user@example.com"));
        ASSERT_FALSE(r);
        // A trailing space marks want as a prefix, since only the start of that message is pinned.
        if (c.want.back() == ' ')
            EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.want);
        // The token never left: the provider saw no request at all.
        EXPECT_TRUE(rig.api.requests().empty());
        // At least one connection reached the provider, so the empty request list is the
        // handshake's doing and not a failed dial.
        EXPECT_GE(rig.api.connections("node"), 1);
    }
    // The wrong pin on a good key is the same refusal.
    Rig other(std::string(64, 'a'));
    // Sixty-four hex digits pass pinnedTLS, so this fails only when the key is compared.
    auto r = other.get("/v1/profile", "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kCenterCertificateRefused);
}

TEST(CenterRequest, CertificateValidityOnTheProcessClock) {
    Rig rig;
    std::string token = rig.api.signIn("user@example.com");
    {
        // The fake's certificate is valid for 30 days from now.
        ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(24 * 40));
        // Certificate dates are judged by the process clock, here 40 days ahead and so 10 days
        // past the certificate's 30. The scoped clock is declared second, so it is gone before the
        // clock it refers to.
        ScopedClock use(later);
        auto r = rig.get("/v1/profile", token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kCenterCertificateRefused);
    }
    {
        // Three hours back lies before the certificate's start, which is refused just as an
        // expired one is.
        ManualClock before(std::chrono::system_clock::now() - std::chrono::hours(3));
        ScopedClock use(before);
        auto r = rig.get("/v1/profile", token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kCenterCertificateRefused);
    }
    // With the real clock back, the same rig and token succeed, so the refusals came from the
    // dates alone.
    EXPECT_TRUE(rig.get("/v1/profile", token));
}

// Three outcomes are told apart: a success whose body is returned as sent, a provider refusal that
// can be found as centerAPIError with status, code and devices, and a plain error for replies that
// are too large or redirect. Size takes precedence over status, so an oversized 500 is not a
// refusal. The cap is inclusive: kCenterReplyLimit bytes pass and one more fails.
TEST(CenterRequest, RepliesAndRefusals) {
    const std::string devices = R"([{"id":"d1","name":"Мак","current":false}])";
    struct Case {
        const char* name;
        test::FakeReply reply;
        bool ok;
        std::string text;       // the error's text
        int status = 0;         // of the refusal; 0: no refusal
        std::string code = "";
        std::string devices = "";
    } cases[] = {
        {"exactly the cap", test::FakeReply::sized(kCenterReplyLimit), true, ""},
        {"a small success", test::FakeReply::json(200, R"({"plans":[]})"), true, ""},
        {"one byte over the cap", test::FakeReply::sized(kCenterReplyLimit + 1), false, kCenterReplyTooLarge},
        {"an oversized refusal", test::FakeReply::sized(2 * kCenterReplyLimit, 500), false, kCenterReplyTooLarge},
        {"a redirect", test::FakeReply::redirect(302, "https://127.0.0.1:40482/v1/elsewhere"), false, kCenterRedirectRefused},
        {"a refusal with devices", test::FakeReply::json(403, R"({"error":"device_limit","devices":)" + devices + "}"), false,
         "центр: device_limit (403)", 403, "device_limit", devices},
        {"a refusal without devices", test::FakeReply::json(401, R"({"error":"unauthorized"})"), false,
         "центр: unauthorized (401)", 401, "unauthorized"},
        {"a non-JSON refusal", test::FakeReply::json(500, "<html>oops</html>"), false, "центр:  (500)", 500},
        {"a refusal whose code is no text", test::FakeReply::json(400, R"({"error":5,"devices":[]})"), false,
         "центр:  (400)", 400},
        {"an empty success", test::FakeReply::json(200, ""), true, ""},
        {"a chunked success", [] {
             auto r = test::FakeReply::json(200, R"({"plans":[{"id":"p"}]})");
             r.framing = test::FakeReply::Framing::chunked;
             return r;
         }(), true, ""},
        {"a success to the end of the stream", [] {
             auto r = test::FakeReply::json(201, R"({"ok":true})");
             r.framing = test::FakeReply::Framing::close;
             return r;
         }(), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.api.script("GET", "/v1/plans", c.reply);
        auto r = rig.get("/v1/plans", "t");
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, c.reply.body);  // as sent, whatever its framing
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.text);
        // wrap adds a layer of context, so the lookup has to find the refusal beneath it.
        const centerAPIError* refusal = findCenterAPIError(wrap("кабинет", r.error()));
        if (c.status == 0) {
            EXPECT_EQ(refusal, nullptr);
            continue;
        }
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->Status, c.status);
        EXPECT_EQ(refusal->Code, c.code);
        EXPECT_EQ(refusal->Devices, c.devices);
    }
}

TEST(CenterRequest, TransportFailuresSayWhatTheyWere) {
    LimitsGuard keep;
    // The reply is delayed ten times longer than this limit, 3000 ms against 300, so the session's
    // own timeout has to end the call.
    centerSessionLimits().request = milliseconds(300);
    {
        Rig rig;
        auto slow = test::FakeReply::json(200, "{}");
        slow.delay = milliseconds(3000);
        rig.api.script("GET", "/v1/profile", slow);
        auto r = rig.get("/v1/profile", "t");
        ASSERT_FALSE(r);
        EXPECT_TRUE(isTimeout(r.error())) << r.error().message;
        EXPECT_EQ(findCenterAPIError(r.error()), nullptr);
    }
    // Raised far beyond the delay so that the 300 ms deadline below is the only limit that can end
    // the call early.
    centerSessionLimits().request = milliseconds(20000);
    {
        // The caller's deadline ends the call before the session's own limit.
        Rig rig;
        auto slow = test::FakeReply::json(200, "{}");
        slow.delay = milliseconds(3000);
        rig.api.script("GET", "/v1/profile", slow);
        callContext ctx;
        ctx.deadline = steadyNow() + milliseconds(300);
        auto r = centerRequest(ctx, rig.session, "GET", "/v1/profile", "t", nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kDeadlineExceeded);
        EXPECT_TRUE(isTimeout(r.error()));
    }
    {
        Rig rig;
        // A connection dropped without a reply is neither a timeout nor a refusal, so a caller
        // cannot take it for the provider's decision.
        rig.api.script("GET", "/v1/profile", test::FakeReply::hangup());
        auto r = rig.get("/v1/profile", "t");
        ASSERT_FALSE(r);
        EXPECT_FALSE(isTimeout(r.error()));
        EXPECT_EQ(findCenterAPIError(r.error()), nullptr);
    }
}

// Path, token and headers are checked before the dial. A line break in any of them would start a
// header of its own, and a second Host or a Transfer-Encoding would contradict what the client
// writes itself. The NUL cases give std::string a length, as a plain literal would end at the NUL.
TEST(CenterRequest, RefusesUnsafeTargetsAndHeadersBeforeSending) {
    struct Case {
        const char* name;
        std::string path;
        std::string token;
        std::map<std::string, std::string> headers;
        std::string want;
    } cases[] = {
        {"a space in a loose pair id", "/v1/pair/requests/a b", "", {}, kCenterBadPath},
        {"CRLF in the path", "/v1/pair/requests/a\r\nX-Evil: 1", "", {}, kCenterBadPath},
        {"a tab", "/v1/pair/requests/a\tb", "", {}, kCenterBadPath},
        {"NUL", std::string("/v1/a\0b", 7), "", {}, kCenterBadPath},
        {"a byte outside ASCII", "/v1/pair/requests/\xd0\xb0", "", {}, kCenterBadPath},
        {"outside /v1/", "/v2/profile", "", {}, kCenterBadPath},
        {"not a path", "v1/profile", "", {}, kCenterBadPath},
        {"CRLF in X-Pair-Secret", "/v1/pair/requests/a", "", {{"X-Pair-Secret", "s\r\nX-Evil: 1"}}, kCenterBadHeader},
        {"LF in X-Pair-Secret", "/v1/pair/requests/a", "", {{"X-Pair-Secret", "s\nX-Evil: 1"}}, kCenterBadHeader},
        {"NUL in a value", "/v1/pair/requests/a", "", {{"X-Device-Name", std::string("a\0b", 3)}}, kCenterBadHeader},
        {"LF in the token", "/v1/profile", "tok\nX-Evil: 1", {}, kCenterBadHeader},
        {"CR in the token", "/v1/profile", "tok\r", {}, kCenterBadHeader},
        {"a bad header name", "/v1/profile", "", {{"X Evil", "1"}}, kCenterBadHeader},
        {"a Host of its own", "/v1/profile", "", {{"host", "evil"}}, kCenterBadHeader},
        {"a framing header", "/v1/profile", "", {{"Transfer-Encoding", "chunked"}}, kCenterBadHeader},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = centerRequest({}, rig.session, "GET", c.path, c.token, nullptr, c.headers);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
    // The one rig serves the whole table, so zero connects covers each case above.
    EXPECT_EQ(rig.socks.connects(), 0);
    EXPECT_TRUE(rig.api.requests().empty());
    // An id from a reply or the user travels as one encoded segment instead.
    auto ok = centerRequest({}, rig.session, "GET", "/v1/pair/requests/" + pathSegment("a b/../c"), "", nullptr,
                            {{"X-Pair-Secret", "x"}});
    ASSERT_FALSE(ok);  // the fake knows no such request
    ASSERT_EQ(rig.api.requests().size(), 1u);
    // The encoded slashes keep a b/../c one segment, so it cannot climb to another path.
    EXPECT_EQ(rig.api.requests()[0].path, "/v1/pair/requests/a%20b%2F..%2Fc");
}

TEST(CenterRequest, OnlyTheAPIAddressIsDialled) {
    Rig rig;
    for (std::string host : {"127.0.0.1:40480", "10.0.0.1:40482", "127.0.0.2:40482", "localhost:40482"}) {
        httpRequest req;
        req.host = host;
        req.target = "/v1/profile";
        // centerRequest offers no way to name a host, so the client is called directly. Even
        // localhost with the right port is refused: the address is matched as written, not
        // resolved.
        auto r = rig.session.client->roundTrip({}, req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kCenterOnlyThroughNode) << host;
    }
    EXPECT_EQ(rig.socks.connects(), 0);
}

TEST(CenterRequest, AClosedSessionRefuses) {
    Rig rig;
    rig.session.Close();
    auto r = rig.get("/v1/profile", "t");
    ASSERT_FALSE(r);
    EXPECT_TRUE(rig.api.requests().empty());
}

// A dot is unreserved and stays inside a longer name, but a segment that is just . or .. is
// encoded, because it would be read as a step in the path. Text outside ASCII is encoded byte by
// byte, so one Cyrillic letter becomes %D0%B0.
TEST(PathSegment, EncodesEverythingButUnreservedBytes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"dev-1_a.b~c", "dev-1_a.b~c"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a\r\nb", "a%0D%0Ab"},
        {"%", "%25"},
        {"\xd0\xb0", "%D0%B0"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(pathSegment(c.in), c.want) << c.in;
}

// Each failing case changes one step of the exchange: the method choice, the password, the CONNECT
// reply or the type of the bound address. The password method is required, so a server choosing no
// authentication is refused.
TEST(DialCenterSOCKS, EachStepOfTheExchange) {
    struct Case {
        const char* name;
        test::FakeSocksOptions o;
        std::string want;  // "" for success
    } cases[] = {
        {"a good exchange", {}, ""},
        {"no password method", [] {
             test::FakeSocksOptions o;
             o.methodReply = std::string("\x05\x00", 2);
             return o;
         }(), kSocksBadReply},
        {"another version", [] {
             test::FakeSocksOptions o;
             o.methodReply = std::string("\x04\x02", 2);
             return o;
         }(), kSocksBadReply},
        {"a wrong password", [] {
             test::FakeSocksOptions o;
             o.password = "other";
             return o;
         }(), kSocksPasswordRefused},
        {"a refused CONNECT", [] {
             test::FakeSocksOptions o;
             o.connectCode = 5;
             return o;
         }(), kSocksNoAPI},
        {"a bound IPv6 address", [] {
             test::FakeSocksOptions o;
             // The bound address varies in length with its type and has to be read in full,
             // otherwise its tail would be taken for the start of the TLS stream.
             o.boundType = 4;
             return o;
         }(), ""},
        {"a bound name", [] {
             test::FakeSocksOptions o;
             o.boundType = 3;
             return o;
         }(), ""},
        {"an unknown address type", [] {
             test::FakeSocksOptions o;
             // Without a known type there is no telling how long the address is, so the dial
             // fails.
             o.boundType = 9;
             return o;
         }(), kSocksAddressType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeSocks socks(c.o);
        auto conn = dialCenterSOCKS({}, socks.port(), kSecret);
        if (c.want.empty()) {
            ASSERT_TRUE(conn) << conn.error().message;
            EXPECT_EQ(socks.lastTarget(), "127.0.0.1:40482");
            // The connection is handed over with the handshake's deadline cleared.
            EXPECT_EQ(conn->deadline(), MonoTime::max());
        } else {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error().message, c.want);
        }
    }
}

TEST(DialCenterSOCKS, ConnectAndHandshakeLimits) {
    LimitsGuard keep;
    centerSessionLimits().socksHandshake = milliseconds(300);
    // An entry that accepts and never answers.
    test::LoopbackServer mute([](int fd) {
        char c;
        // Swallows what the client sends and holds the connection open until the client closes it,
        // so the connect succeeds and only the handshake limit can end the wait.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    });
    auto started = steadyNow();
    auto conn = dialCenterSOCKS({}, mute.port(), kSecret);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(isTimeout(conn.error())) << conn.error().message;
    EXPECT_LT(steadyNow() - started, std::chrono::seconds(5));

    int closed;
    {
        // The server exists only to obtain a free port; once it is destroyed nothing listens there
        // and the dial is refused.
        test::LoopbackServer gone([](int) {});
        closed = gone.port();
    }
    conn = dialCenterSOCKS({}, closed, kSecret);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message.find("connection refused"), std::string::npos) << conn.error().message;
}

TEST(PinnedTLS, FingerprintMustBe32BytesOfHex) {
    // Length alone is not enough: "sha256:" has 7 characters and 57 more make 64, and the spaces
    // and the zz ending are 64 long too.
    for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "zz",
                            std::string(64, ' '), "sha256:" + std::string(57, 'a')}) {
        auto t = pinnedTLS(bad);
        ASSERT_FALSE(t) << bad;
        EXPECT_EQ(t.error().message, kCenterBadFingerprint);
    }
    EXPECT_TRUE(pinnedTLS(std::string(32, 'A') + std::string(32, 'f')));
}

Channel hoppingChannel() {
    Channel c;
    c.ID = "center-n1";
    c.Name = "n1";
    c.Type = "quic";
    c.Server = "198.51.100.7";
    c.Port = 443;
    c.SNI = "n1.test.velor.example";
    c.Password = "guest-pw";
    c.ObfsPassword = "obfs-pw";
    c.Certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    c.Transport = "salamander";
    c.ServerPorts = {"20000:20010"};
    c.HopInterval = "30s";
    return c;
}

// The port, the 48-character secret and the interface name are fixed so that the output can match
// the golden file.
TEST(GuestEngineConfig, TheDocumentAsWritten) {
    auto doc = guestEngineConfig(hoppingChannel(), 30123, std::string(48, 'e'), "en0");
    ASSERT_TRUE(doc) << doc.error().message;
    test::expectGoldenIn("account", "api.json", *doc);
}

TEST(GuestEngineConfig, NoUplinkNoBinding) {
    auto doc = guestEngineConfig(hoppingChannel(), 30123, std::string(48, 'e'), "");
    ASSERT_TRUE(doc);
    auto j = nlohmann::json::parse(*doc);
    EXPECT_FALSE(j["outbounds"][0].contains("bind_interface"));
    EXPECT_EQ(j["outbounds"][0]["tag"], "center");
    Channel unknown = hoppingChannel();
    unknown.Type = "wireguard";
    EXPECT_FALSE(guestEngineConfig(unknown, 30123, "s", ""));
}

// --- the private engine ---

// A temporary folder of the test's own as the system's, and a stand-in engine.
struct EngineRig {
    test::TempDir tmp;
    std::string savedTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    EngineRig() {
        // The simulated Mac answers the uplink query; its root lies outside the folder below.
        test::processSimRoot();
        // Session folders are created under TMPDIR, so pointing it here lets sessionFolders list
        // just this test's.
        setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    ~EngineRig() {
        if (savedTmp.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", savedTmp.c_str(), 1);
    }
    // An engine that records its pid (kept across exec) and then runs body.
    std::string engine(const std::string& body) {
        std::string path = tmp / "engine.sh";
        test::writeFile(path, "#!/bin/sh\necho $$ > '" + tmp / "engine.pid" + "'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    pid_t enginePid() {
        // No text means the script never ran, which is reported as -1.
        std::string text = test::readFile(tmp / "engine.pid");
        return text.empty() ? -1 : std::stoi(text);
    }
    // Children of this process, session folders and the recorded pid are checked separately, as an
    // engine could be gone and still leave its folder.
    void expectNothingLeft() {
        EXPECT_EQ(test::ownChildren(), std::vector<pid_t>{});
        EXPECT_EQ(test::sessionFolders(tmp.path()), std::vector<std::string>{});
        pid_t pid = enginePid();
        // Signal 0 only asks whether the pid exists, and an unreaped child still does. The guard
        // matters: kill with -1 would address every process the user may signal.
        if (pid > 0) {
            EXPECT_NE(::kill(pid, 0), 0) << "engine " << pid << " still runs";
        }
    }
};

// A channel that passes the provider channel check, with a CA valid now.
Channel trialChannel() {
    static const std::string ca = test::TestCA().certPEM();
    Channel c = hoppingChannel();
    c.ServerPorts.clear();
    c.HopInterval.clear();
    c.Certificate = ca;
    return c;
}

// Well-formed but not tied to a key; the tests below open and close sessions without sending a
// request, so it is never compared.
const bootstrap kPin = [] {
    bootstrap b;
    b.Fingerprint = std::string(64, 'a');
    return b;
}();

// The engine runs but never listens, so the open fails after 700 ms and has to kill it. A pid
// above 0 shows that it did start.
TEST(OpenSession, AnEngineThatNeverOpensItsPort) {
    LimitsGuard keep;
    centerSessionLimits().enginePort = milliseconds(700);
    EngineRig rig;
    auto s = openCenterChannelSession({}, rig.engine("exec sleep 30"), kPin, trialChannel());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "канал не поднялся");
    EXPECT_GT(rig.enginePid(), 0);
    rig.expectNothingLeft();
}

// The background sleep inherits the engine's output and lives 20 seconds. A close that waited for
// the end of that output would take as long, and the 10-second bound would catch it.
TEST(OpenSession, AChildTheEngineLeftHoldingItsOutputDoesNotHoldTheClose) {
    LimitsGuard keep;
    centerSessionLimits().enginePort = milliseconds(500);
    EngineRig rig;
    const std::string orphan = rig.tmp / "orphan.pid";
    auto started = steadyNow();
    auto s = openCenterChannelSession({}, rig.engine("sleep 20 & echo $! > '" + orphan + "'; wait"), kPin, trialChannel());
    auto took = steadyNow() - started;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "канал не поднялся");
    EXPECT_LT(took, std::chrono::seconds(10));
    rig.expectNothingLeft();
    std::string pid = test::readFile(orphan);
    // The sleep is a child of the engine, not of this process, so expectNothingLeft does not cover
    // it and the test ends it here.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

TEST(OpenSession, AnEngineThatExitsAtOnceIsNotWaitedFor) {
    EngineRig rig;
    auto started = steadyNow();
    auto s = openCenterChannelSession({}, rig.engine("exit 3"), kPin, trialChannel());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "канал не поднялся");
    EXPECT_LT(steadyNow() - started, std::chrono::seconds(5));  // well inside the 8 s wait
    rig.expectNothingLeft();
}

TEST(OpenSession, AnEngineThatCannotStart) {
    EngineRig rig;
    auto s = openCenterChannelSession({}, rig.tmp / "no-such-engine", kPin, trialChannel());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.rfind("канал центра: fork/exec", 0), 0u) << s.error().message;
    rig.expectNothingLeft();
}

TEST(OpenSession, CancelledOrOutOfTimeWhileTheEngineStarts) {
    EngineRig rig;
    const std::string engine = rig.engine("exec sleep 30");
    {
        std::stop_source stop;
        std::thread canceller([&] {
            // Long enough for the engine to start. The script never opens a port, so the open is
            // still waiting when the stop arrives.
            std::this_thread::sleep_for(milliseconds(300));
            stop.request_stop();
        });
        callContext ctx;
        ctx.stop = stop.get_token();
        auto started = steadyNow();
        auto s = openCenterChannelSession(ctx, engine, kPin, trialChannel());
        // Joined before the assertions: a failed ASSERT returns, and destroying a thread that is
        // still joinable ends the process.
        canceller.join();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, kCanceled);
        EXPECT_LT(steadyNow() - started, std::chrono::seconds(5));
        rig.expectNothingLeft();
    }
    {
        callContext ctx;
        // The script sleeps for 30 seconds without opening a port, so the caller's deadline is
        // what ends the wait and decides the error.
        ctx.deadline = steadyNow() + milliseconds(400);
        auto s = openCenterChannelSession(ctx, engine, kPin, trialChannel());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, kDeadlineExceeded);
        rig.expectNothingLeft();
    }
}

TEST(OpenSession, TheChannelIsCheckedFirst) {
    EngineRig rig;
    Channel local = trialChannel();
    local.Server = "10.0.0.1";
    auto s = openCenterChannelSession({}, rig.engine("exec sleep 30"), kPin, local);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "недопустимый адрес сервера");
    EXPECT_EQ(rig.enginePid(), -1);  // never started
    rig.expectNothingLeft();
}

// Covers three ways a session ends: a stop of the context followed by Close, Close alone, and
// going out of scope. Each has to leave no engine process and no session folder.
TEST(OpenSession, TheRealEngineUntilCloseOrCancellation) {
    EngineRig rig;
    const std::string netcore = test::binDir() + "/netcore";
    std::stop_source stop;
    callContext ctx;
    ctx.stop = stop.get_token();
    auto s = openCenterChannelSession(ctx, netcore, kPin, trialChannel());
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_GT(s->enginePid(), 0);
    EXPECT_FALSE(s->done());
    auto folders = test::sessionFolders(rig.tmp.path());
    ASSERT_EQ(folders.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folders[0] + "/api.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = nlohmann::json::parse(test::readFile(folders[0] + "/api.json"));
    EXPECT_EQ(doc["inbounds"][0]["users"][0]["password"], test::readFile(folders[0] + "/engine.secret"));
    EXPECT_EQ(doc["inbounds"][0]["users"][0]["password"].get<std::string>().size(), 48u);

    // Cancelling the context ends the engine before anyone closes the session.
    pid_t pid = s->enginePid();
    stop.request_stop();
    // The stop is acted on in the background, hence the polling; once done() holds the engine must
    // be reaped too, since an unreaped process would still answer signal 0.
    EXPECT_TRUE(test::eventually([&] { return s->done(); }, milliseconds(5000)));
    EXPECT_NE(::kill(pid, 0), 0);
    s->Close();
    s->Close();  // twice is harmless
    EXPECT_TRUE(test::sessionFolders(rig.tmp.path()).empty());
    EXPECT_EQ(test::ownChildren(), std::vector<pid_t>{});

    // Close alone kills and reaps; a session that goes out of scope closes too.
    {
        auto again = openCenterChannelSession({}, netcore, kPin, trialChannel());
        ASSERT_TRUE(again) << again.error().message;
        pid = again->enginePid();
        again->Close();
        EXPECT_TRUE(again->done());
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_TRUE(test::sessionFolders(rig.tmp.path()).empty());
    }
    {
        // Never closed by hand: the end of the block destroys the session, and that must kill the
        // engine and remove the folder.
        auto dropped = openCenterChannelSession({}, netcore, kPin, trialChannel());
        ASSERT_TRUE(dropped) << dropped.error().message;
    }
    EXPECT_TRUE(test::sessionFolders(rig.tmp.path()).empty());
    EXPECT_EQ(test::ownChildren(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace velor
