// The account routes in process: local refusals (which never reach the
// provider), replies passed through unchanged in content, provider refusals
// with their status and code, the token taken out of sign-in replies, the
// status object, the bootstrap import and the cabinet.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "helper/account/account_routes.h"
#include "helper/account/cabinet.h"
#include "tests/account/user_account_fixture.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::FakeService;

// Starts each test with a built account that has refreshed its profile once, and with an empty
// record of provider calls.
class AccountRoutes : public test::UserAccountTest {
protected:
    void SetUp() override {
        UserAccountTest::SetUp();
        build();
        ASSERT_TRUE(app.account->refresh());
        // The refresh calls the provider itself. Clearing the record after it lets the tests count
        // calls from zero and take sent[0] as their own first call.
        service.seen.clear();
    }
};

TEST_F(AccountRoutes, LocalRefusalsNeverReachTheProvider) {
    struct Case {
        const char* name;
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        // JSON replies are written without their final line feed, plain-text ones with it; the
        // loop evens this out.
        std::string reply;
    };
    // One byte over the limit for inspect and code-status, which refuse it. The limit is not
    // shared by all the routes: approve forwards an id of 256 bytes, as the forwarding test shows.
    const std::string id256(256, 'a');
    // 10 + 9000 + 2 = 9012 bytes of valid JSON. Cut at 8192 bytes the string has no closing quote,
    // so the refusal is the ordinary one for a malformed body and not a special size error.
    const std::string big = R"({"email":")" + std::string(9000, 'x') + R"("})";
    // Two texts for two stages: this one when the id or another field is missing, of the wrong
    // type or not allowed, the next one when the body as a whole is no JSON object.
    const std::string pair = R"({"error":"неверная заявка"})";
    const std::string request = R"({"error":"неверный запрос"})";
    // Ids are judged after decoding, so %2F and %0D in a query are refused like the plain
    // characters. In a device path, %20 reaches the id check and gives 400, while %2F gives 404.
    // The oversized diagnostics body is 22 + 600 + 1 = 623 bytes of valid JSON with a known
    // action, so its size alone decides.
    const Case cases[] = {
        {"auth/request: a body cut at 8192 bytes", "POST", "/account/auth/request", big, {}, 400, request},
        {"auth/request: not an object", "POST", "/account/auth/request", "[1]", {}, 400, request},
        {"auth/verify: not JSON", "POST", "/account/auth/verify", "{", {}, 400, request},
        {"pair/codes: empty", "POST", "/account/pair/codes", "", {}, 400, request},
        {"pair/requests: a string", "POST", "/account/pair/requests", "\"x\"", {}, 400, request},
        {"device-code/inspect: array", "POST", "/account/pair/device-code/inspect", "[]", {}, 400, request},
        {"device-code/approve: number", "POST", "/account/pair/device-code/approve", "1", {}, 400, request},
        {"inspect: a 256-byte id", "POST", "/account/pair/inspect", R"({"id":")" + id256 + R"(","qr_token":"q"})", {}, 400, pair},
        {"inspect: a slash", "POST", "/account/pair/inspect", R"({"id":"a/b","qr_token":"q"})", {}, 400, pair},
        {"claim: no id", "POST", "/account/pair/claim", R"({"code":"1"})", {}, 400, pair},
        {"claim: a number as code", "POST", "/account/pair/claim", R"({"id":"r1","code":1})", {}, 400, pair},
        {"code-approve: a question mark", "POST", "/account/pair/code-approve", R"({"id":"a?b","request_id":"r"})", {}, 400, pair},
        {"code-approve: a line feed", "POST", "/account/pair/code-approve", R"({"id":"a\nb"})", {}, 400, pair},
        {"approve: a hash", "POST", "/account/pair/approve", R"({"id":"a#b","qr_token":"q"})", {}, 400, pair},
        {"approve: a backslash", "POST", "/account/pair/approve", R"({"id":"a\\b"})", {}, 400, pair},
        {"code-status: no id", "GET", "/account/pair/code-status", "", {}, 400, pair},
        {"code-status: a 256-byte id", "GET", "/account/pair/code-status?id=" + id256, "", {}, 400, pair},
        {"code-status: a decoded slash", "GET", "/account/pair/code-status?id=a%2Fb", "", {}, 400, pair},
        {"pair/status: a decoded CR", "GET", "/account/pair/status?id=a%0Db", "", {}, 400, pair},
        {"pair/status: empty id", "GET", "/account/pair/status?id=", "", {}, 400, pair},
        {"bootstrap: no object", "POST", "/account/bootstrap", "[]", {}, 400, R"({"error":"неверный путь"})"},
        {"bootstrap: a number", "POST", "/account/bootstrap", R"({"path":1})", {}, 400, R"({"error":"неверный путь"})"},
        {"devices: a dot", "DELETE", "/account/devices/a.b", "", {}, 400, R"({"error":"неверное устройство"})"},
        {"devices: 129 bytes", "DELETE", "/account/devices/" + std::string(129, 'a'), "", {}, 400,
         R"({"error":"неверное устройство"})"},
        {"devices: an encoded space", "DELETE", "/account/devices/a%20b", "", {}, 400, R"({"error":"неверное устройство"})"},
        {"devices: the current device", "DELETE", "/account/devices/dev-1", "", {}, 400,
         R"({"error":"чтобы удалить это устройство, откройте кабинет на другом устройстве"})"},
        {"devices: an encoded slash is one segment", "DELETE", "/account/devices/a%2Fb", "", {}, 404, "404 page not found\n"},
        {"devices: no id", "DELETE", "/account/devices/", "", {}, 404, "404 page not found\n"},
        {"devices: another method", "GET", "/account/devices/d2", "", {}, 405, "Method Not Allowed\n"},
        {"status: another method", "POST", "/account/status", "", {}, 405, "Method Not Allowed\n"},
        {"diagnostics: another member", "POST", "/diagnostics/action", R"({"action":"plans_open","x":1})", {}, 400,
         "invalid action\n"},
        {"diagnostics: an unknown action", "POST", "/diagnostics/action", R"({"action":"x"})", {}, 400, "invalid action\n"},
        {"diagnostics: over 512 bytes", "POST", "/diagnostics/action",
         R"({"action":"plans_open")" + std::string(600, ' ') + "}", {}, 400, "invalid action\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response r = call(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        // Appends the line feed that ends a JSON reply unless the expected text already has one,
        // as "invalid action\n" does.
        EXPECT_EQ(r.body, c.reply + (c.reply.back() == '\n' ? "" : "\n"));
    }
    // Checked once after the loop, because the record is not cleared between the cases: a single
    // forwarded request in any of them would show here.
    EXPECT_TRUE(service.sent("center_api").empty());
}

TEST_F(AccountRoutes, ForwardedCallsNameTheirProviderPaths) {
    struct Case {
        const char* name;
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        // The exact key under which the fake provider finds its answer, so a wrongly built path
        // fails the case. An id given in the query or the body moves into this path and is encoded
        // again: "c%201" is decoded to "c 1" and goes out as "c%201".
        std::string providerCall;  // method and path as relayed
        std::string relayedBody;   // "" for none
        std::map<std::string, std::string> relayedHeaders;
        std::string reply;
    };
    // The keys are not in alphabetical order and the value holds three characters that the reply
    // must escape, so both a sorted and an unescaped answer would be noticed.
    const std::string raw = R"({"z":1,"a":"<&>"})";
    // Claim and both approve routes that take an id answer with a fixed status word and drop the
    // provider's data; the other routes pass the data on. For claim the secret leaves the body and
    // travels in the X-Pair-Secret header, so the relayed body keeps just the code.
    const Case cases[] = {
        {"pair/codes", "POST", "/account/pair/codes", R"({"n":1})", {}, "POST /v1/pair/codes", R"({"n":1})", {},
         R"({"z":1,"a":"\u003c\u0026\u003e"})"},
        {"code-status", "GET", "/account/pair/code-status?id=c%201", "", {}, "GET /v1/pair/codes/c%201", "", {},
         R"({"z":1,"a":"\u003c\u0026\u003e"})"},
        {"claim", "POST", "/account/pair/claim", R"({"id":"r1","code":"123","secret":"s3"})", {},
         "POST /v1/pair/requests/r1/claim", R"({"code":"123"})", {{"X-Pair-Secret", "s3"}}, R"({"status":"claimed"})"},
        {"code-approve", "POST", "/account/pair/code-approve", R"({"id":"c1","request_id":"r1"})", {},
         "POST /v1/pair/codes/c1/approve", R"({"request_id":"r1"})", {}, R"({"status":"approved"})"},
        {"inspect", "POST", "/account/pair/inspect", R"({"id":"r1","qr_token":"q"})", {},
         "POST /v1/pair/requests/r1/inspect", R"({"qr_token":"q"})", {}, R"({"z":1,"a":"\u003c\u0026\u003e"})"},
        {"approve with a 256-byte id", "POST", "/account/pair/approve",
         R"({"id":")" + std::string(256, 'b') + R"(","qr_token":"q"})", {},
         "POST /v1/pair/requests/" + std::string(256, 'b') + "/approve", R"({"qr_token":"q"})", {},
         R"({"status":"approved"})"},
        {"auth/request", "POST", "/account/auth/request", R"({"email":"a@b.example"})", {}, "POST /v1/auth/request",
         R"({"email":"a@b.example"})", {}, R"({"z":1,"a":"\u003c\u0026\u003e"})"},
        {"device-code/inspect", "POST", "/account/pair/device-code/inspect", R"({"code":"X"})", {},
         "POST /v1/pair/device-code/inspect", R"({"code":"X"})", {}, R"({"z":1,"a":"\u003c\u0026\u003e"})"},
        {"device-code/approve", "POST", "/account/pair/device-code/approve", R"({"code":"X"})", {},
         "POST /v1/pair/device-code/approve", R"({"code":"X"})", {}, R"({"z":1,"a":"\u003c\u0026\u003e"})"},
        {"pair/requests", "POST", "/account/pair/requests", R"({"name":"Mac"})", {}, "POST /v1/pair/requests",
         R"({"name":"Mac"})", {}, R"({"z":1,"a":"\u003c\u0026\u003e"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves this case's call as the only one in the record, which the size check below relies
        // on.
        service.seen.clear();
        // The key order of the provider's reply survives.
        service.script(c.providerCall, [&](const CenterAPICall&) -> Result<FakeService::APIAnswer> {
            // Parsed into an ordered_json because the plain json type sorts its keys, which would
            // put "a" before "z" before the code under test saw the reply.
            return FakeService::APIAnswer{200, ordered_json::parse(raw)};
        });
        http::Response r = call(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.contentType, "application/json");
        auto sent = service.sent("center_api");
        // Fatal on purpose: the lines below index sent[0], which does not exist if nothing was
        // relayed.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].API->Method + " " + sent[0].API->Path, c.providerCall);
        // A call without a body is shown as "" and so stays distinct from one that sends an empty
        // object, which would dump as "{}".
        EXPECT_EQ(sent[0].API->Body ? sent[0].API->Body->dump() : "", c.relayedBody);
        EXPECT_EQ(sent[0].API->Headers, c.relayedHeaders);
        EXPECT_EQ(r.body, c.reply + "\n");
    }
}

TEST_F(AccountRoutes, PassThroughKeepsOrderAndSpelling) {
    struct Case {
        const char* raw;
        const char* out;
    };
    // The text is compacted, not parsed and written anew: 1.50 and 1e3 keep their spelling, which
    // a round trip through a number would lose. White space goes outside strings and stays inside
    // them. The escaped quote in the third case does not end its string, so the blanks after it
    // survive. An empty reply becomes null.
    const Case cases[] = {
        {R"( { "z" : 1.50 , "a" : [ 1e3 , "x y" ] } )", R"({"z":1.50,"a":[1e3,"x y"]})"},
        {R"({"html":"<script>&amp;</script>"})", R"({"html":"\u003cscript\u003e\u0026amp;\u003c/script\u003e"})"},
        {R"({"q":"a \" < b"})", R"({"q":"a \" \u003c b"})"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Called without the router, as these texts with their odd spacing and number forms could
        // not be kept in the fake provider's parsed answers.
        http::Response r = accountJSON(Result<std::string>(std::string(c.raw)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string(c.out) + "\n");
    }
    // The result is a success that carries text which is not JSON. It must turn into a 400 and not
    // be passed on.
    http::Response broken = accountJSON(Result<std::string>(std::string("<html>")));
    EXPECT_EQ(broken.status, 400);
}

TEST_F(AccountRoutes, ProviderRefusalsKeepStatusAndCode) {
    struct Case {
        const char* name;
        int status;
        // Ordered, so that "devices" comes before "error" in the reply as it did in the provider's
        // data.
        ordered_json data;
        std::string reply;
    };
    // The device list is passed on for the code device_limit alone, and there only if it is not
    // null. With any other code shown here just the code remains, so "forbidden" with devices is
    // answered without them.
    const Case cases[] = {
        {"device limit with devices", 403, {{"devices", {{{"id", "d1"}, {"name", "Мак"}}}}, {"error", "device_limit"}},
         R"({"devices":[{"id":"d1","name":"Мак"}],"error":"device_limit"})"},
        {"device limit, devices null", 403, {{"devices", nullptr}, {"error", "device_limit"}},
         R"({"error":"device_limit"})"},
        {"another code keeps no devices", 403, {{"devices", {{{"id", "d1"}}}}, {"error", "forbidden"}},
         R"({"error":"forbidden"})"},
        {"a 429", 429, {{"error", "rate_limited"}}, R"({"error":"rate_limited"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the answer of the previous case for the same call.
        service.answer("POST /v1/pair/requests", c.status, c.data);
        http::Response r = call("POST", "/account/pair/requests", R"({"name":"Mac"})");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply + "\n");
    }
    // A local failure of the relay is a 400 with its text.
    service.script("POST /v1/pair/requests",
                   [](const CenterAPICall&) -> Result<FakeService::APIAnswer> { return fail("выбранная нода недоступна; повторите позже"); });
    http::Response r = call("POST", "/account/pair/requests", R"({"name":"Mac"})");
    // A failure inside the relay has no provider status to pass on, unlike the 403 and 429 above,
    // so the route supplies its own.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"выбранная нода недоступна; повторите позже\"}\n");
}

TEST_F(AccountRoutes, PairStatusTakesTheTokenAndRelaysTheSecret) {
    // A plus sign in a query means a space, and in a path a space is written %20, so "r+1" from
    // the page has to arrive at the provider as "r%201".
    service.answer("GET /v1/pair/requests/r%201", 200, {{"state", "approved"}, {"api_token", "tok-paired"}});
    // The header is sent in lower case and relayed as X-Pair-Secret: incoming names are matched
    // without regard to case.
    http::Response r = call("GET", "/account/pair/status?id=r+1", "", {{"x-pair-secret", "sec"}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The token is taken out before the reply goes back, so the page learns the state and not the
    // credential. The rest of the provider's data stays.
    EXPECT_EQ(r.body, "{\"state\":\"approved\"}\n");
    auto sent = service.sent("center_api");
    // At least one and not exactly one, since taking over a new token may lead to further provider
    // calls. The pairing call must be the first of them.
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].API->Headers, (std::map<std::string, std::string>{{"X-Pair-Secret", "sec"}}));
    auto writes = service.sent("credential_write");
    // The credential is stored exactly once, and marked as a fresh sign-in.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Token, "tok-paired");
    EXPECT_TRUE(writes[0].FreshLogin);
}

TEST_F(AccountRoutes, StatusObject) {
    http::Response r = call("GET", "/account/status");
    EXPECT_EQ(r.status, 200);
    // The whole text is compared, so a member that is added, renamed or moved fails here. The
    // members come in alphabetical order.
    EXPECT_EQ(r.body,
              "{\"active\":true,\"allow_server_selection\":true,\"bootstrap\":true,\"device_id\":\"dev-1\","
              "\"ends_at\":1900000000,\"error\":\"\",\"keychain_error\":false,\"pending_credentials\":false,"
              "\"plan\":\"Месяц\",\"revision\":0,\"signed_in\":true}\n");
    // Before any bootstrap.
    fs::remove(dir / "bootstrap.json");
    // The stored credential is dropped along with the bootstrap file, and build() then makes an
    // account that finds neither of them.
    service.credential.clear();
    build();
    // The old router may still lead to the account that was just replaced. Clearing the flag
    // together with the router has the next call set the routes up again.
    routerReady = false;
    router = http::Router();
    json s = json::parse(call("GET", "/account/status").body);
    EXPECT_FALSE(s["bootstrap"]);
    // An unknown end is null and not 0, which could be read as a date in 1970.
    EXPECT_EQ(s["ends_at"], nullptr);
    EXPECT_EQ(s["revision"], 0);
    // Refused locally: without a server list there is no way to reach the provider, so importing
    // one comes before signing in.
    EXPECT_EQ(call("POST", "/account/auth/request", "{}").body,
              "{\"error\":\"сначала импортируйте подписанный список серверов\"}\n");
}

// The steps build on each other and their order matters: the calls after the logout expect the
// signed-out state, the ones before it a signed-in account.
TEST_F(AccountRoutes, ActionsAnswerTheirStatusWords) {
    EXPECT_EQ(call("POST", "/account/refresh").body, "{\"status\":\"refreshed\"}\n");
    // No refresh is requested between this change and the next apply, so apply has to see the
    // provider's current channel list for itself. The list is filled again below to let the same
    // call succeed.
    service.profileChannels = {};
    EXPECT_EQ(call("POST", "/account/apply").body, "{\"error\":\"в профиле пока нет серверов\"}\n");
    service.profileChannels = {test::profileChannel()};
    EXPECT_EQ(call("POST", "/account/apply").body, "{\"status\":\"applied\"}\n");
    EXPECT_EQ(call("POST", "/account/keychain/retry").body, "{\"status\":\"retried\"}\n");
    EXPECT_EQ(call("POST", "/diagnostics/action", R"({"action":"cabinet_open"})").body, "{\"recorded\":true}\n");
    // From here on apply, the cabinet and removing a device give the same text, as each of them
    // needs a signed-in account.
    EXPECT_EQ(call("POST", "/account/logout").body, "{\"status\":\"signed_out\"}\n");
    EXPECT_EQ(call("POST", "/account/apply").body, "{\"error\":\"сначала войдите в учётную запись\"}\n");
    EXPECT_EQ(call("GET", "/account/cabinet").body, "{\"error\":\"сначала войдите в учётную запись\"}\n");
    EXPECT_EQ(call("DELETE", "/account/devices/d2").body, "{\"error\":\"сначала войдите в учётную запись\"}\n");
}

TEST_F(AccountRoutes, BootstrapImport) {
    // Writes a correctly signed list with the given serial into a folder of its own and returns
    // the request body that names this folder. The cases thus differ in the serial and not in the
    // validity of the signature.
    auto folder = [&](const std::string& name, int64_t serial) {
        fs::create_directories(dir / name);
        test::TestBootstrap b = good();
        b.serial = serial;
        test::writeBootstrapFiles(dir / name, test::makeBootstrap(b));
        return json{{"path", dir / name}}.dump();
    };
    const std::string stored = dir / "bootstrap.json";
    const std::string before = test::readFile(stored);
    // A second name for the same file content. Writing into the stored file would change what this
    // link shows; putting a new file in its place leaves the link with the old bytes, which is
    // compared further down.
    ASSERT_EQ(::link(stored.c_str(), (dir / "old-link").c_str()), 0);

    // The stored list has serial 1, so 0 is a step back. It is refused even though its signature
    // is made like that of the accepted lists.
    http::Response lower = call("POST", "/account/bootstrap", folder("zero", 0));
    EXPECT_EQ(lower.status, 400);
    EXPECT_EQ(lower.body, "{\"error\":\"начальный список устарел или повреждён\"}\n");
    // A file that cannot be read is named, with what the system said in
    // Russian; never the system call and the path.
    test::writeFile(dir / "plain", "");
    fs::create_directories(dir / "no-signature");
    // The content "{}" is no valid list, yet the expected error names b.sig: both files are read
    // before the content is judged.
    test::writeFile(dir / "no-signature/b.json", "{}");
    // A folder in the place of the signature file: the path exists, but reading it fails with a
    // different system error than a missing file.
    fs::create_directories(dir / "signature-folder/b.sig");
    test::writeFile(dir / "signature-folder/b.json", "{}");
    struct Unreadable {
        std::string folder;
        std::string error;
    };
    // Four different failures. A missing folder and a missing signature share one system text but
    // name different files; "plain" is a regular file, so b.json below it fails because a part of
    // the path is no folder.
    const Unreadable unreadable[] = {
        {dir / "none", "не удалось прочитать b.json: нет такого файла или папки"},
        {dir / "no-signature", "не удалось прочитать b.sig: нет такого файла или папки"},
        {dir / "signature-folder", "не удалось прочитать b.sig: это папка, а не файл"},
        {dir / "plain", "не удалось прочитать b.json: часть пути не является папкой"},
    };
    for (const auto& u : unreadable) {
        http::Response r = call("POST", "/account/bootstrap", json{{"path", u.folder}}.dump());
        EXPECT_EQ(r.status, 400) << u.folder;
        EXPECT_EQ(json::parse(r.body), json({{"error", u.error}})) << u.folder;
    }

    // An equal serial is accepted, so importing the same list again is no error. Only a lower one
    // is refused.
    http::Response same = call("POST", "/account/bootstrap", folder("same", 1));
    EXPECT_EQ(same.body, "{\"serial\":1}\n");
    // Serials may skip numbers: 3 follows 1 directly, and from then on 2 counts as old.
    http::Response newer = call("POST", "/account/bootstrap", folder("newer", 3));
    EXPECT_EQ(newer.status, 200);
    EXPECT_EQ(newer.body, "{\"serial\":3}\n");
    // Replaced whole through a new file: the old one was never written into.
    EXPECT_EQ(test::readFile(dir / "old-link"), before);
    test::TestBootstrap three = good();
    three.serial = 3;
    // Compared as parsed JSON, so the spacing of the stored file is free while its content has to
    // be the envelope of serial 3.
    EXPECT_EQ(json::parse(test::readFile(stored)), json::parse(test::bootstrapEnvelope(test::makeBootstrap(three))));
    struct stat st{};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so the file must be
    // readable and writable by its owner and have nothing else set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(call("POST", "/account/bootstrap", folder("two", 2)).status, 400) << "never an older list";

    // A failed write changes nothing.
    fs::remove(stored);
    // Creates a folder under the name of the stored file, with another folder inside it. A file
    // cannot be renamed over a folder, so saving the new list must fail although the list itself
    // is good.
    fs::create_directories(stored + "/in-the-way");
    http::Response blocked = call("POST", "/account/bootstrap", folder("four", 4));
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(json::parse(blocked.body), json({{"error", "не удалось сохранить подписанный список серверов: это папка, а не файл"}}));
    // The mutex guards the list in memory. It is taken after the last request, since a handler
    // that needs it would otherwise block on this thread.
    std::lock_guard lk(app.account->mu);
    // Still 3 and not 4: the list in memory changes only when the file has been saved, so memory
    // and disk do not drift apart on a failed write.
    EXPECT_EQ(app.account->list.Serial, 3) << "the account keeps the list it had";
}

TEST_F(AccountRoutes, Cabinet) {
    // The profile names a device of its own, "from-profile", which must not appear in the result
    // because the later devices reply replaces it.
    service.answer("GET /v1/profile", 200,
                   {{"allow_server_selection", true},
                    {"subscription", {{"active", true}, {"plan_id", "m"}, {"plan_name", "Месяц"}, {"ends_at", 5}, {"devices_limit", 3}}},
                    {"devices", {{{"id", "from-profile"}}}}});
    service.answer("GET /v1/devices", 200, {{"devices", {{{"id", "d1"}, {"name", "Мак"}, {"platform", "macos"}, {"last_seen_at", 7}, {"current", true}}}}});
    service.answer("GET /v1/plans", 200,
                   {{"plans", {{{"id", "m"}, {"name", "Месяц"}, {"price_minor", 19900}, {"currency", "RUB"}, {"period_days", 30}, {"devices_limit", 3}}}}});
    http::Response r = call("GET", "/account/cabinet");
    ASSERT_EQ(r.status, 200) << r.body;
    // The members keep a fixed order that is not alphabetical, and loaded_at comes from the test's
    // fixed time, so the whole text can be compared.
    EXPECT_EQ(r.body,
              "{\"allow_server_selection\":true,\"subscription\":{\"active\":true,\"plan_id\":\"m\",\"plan_name\":\"Месяц\","
              "\"ends_at\":5,\"devices_limit\":3},\"devices\":[{\"id\":\"d1\",\"name\":\"Мак\",\"platform\":\"macos\","
              "\"last_seen_at\":7,\"current\":true}],\"plans\":[{\"id\":\"m\",\"name\":\"Месяц\",\"price_minor\":19900,"
              "\"currency\":\"RUB\",\"period_days\":30,\"devices_limit\":3}],\"loaded_at\":" +
                  std::to_string(test::kNow) + "}\n");
    std::vector<std::string> order;
    for (const auto& c : service.sent("center_api")) order.push_back(c.API->Method + " " + c.API->Path);
    // The order is part of the result, because a later reply overwrites members that an earlier
    // one set.
    EXPECT_EQ(order, (std::vector<std::string>{"GET /v1/profile", "GET /v1/devices", "GET /v1/plans"}));

    // The first of the three reads now fails. The provider's status and code are passed on
    // although the other two answers are still in place, so a partly filled cabinet is not shown.
    service.answer("GET /v1/profile", 404, {{"error", "not_found"}});
    r = call("GET", "/account/cabinet");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"not_found\"}\n");

    // Removing another device goes to the provider; the current one is refused.
    service.answer("DELETE /v1/devices/d2", 200, nullptr);
    // The provider answers null here, so the status word is the route's own.
    EXPECT_EQ(call("DELETE", "/account/devices/d2").body, "{\"status\":\"revoked\"}\n");
    EXPECT_EQ(service.apiCalls("DELETE", "/v1/devices/d2"), 1u);
}

TEST(CabinetReading, EachReplyMustHoldItsMember) {
    struct Case {
        const char* name;
        std::string profile, devices, plans;
        std::string error;
    };
    // The smallest replies that pass. Each failing case below replaces one of the three, so its
    // error comes from that reply alone.
    const std::string profile = R"({"subscription":{"active":true}})";
    const std::string devices = R"({"devices":[]})";
    const std::string plans = R"({"plans":[]})";
    // Two kinds of failure: partial if a reply is no JSON object or its required member is missing
    // or null, invalid if the member is there but holds a wrong type. A price of 1.5 is invalid
    // because it is refused and not rounded to a whole number. An empty device or plan list is
    // fine.
    const Case cases[] = {
        {"all there", profile, devices, plans, ""},
        {"devices null", profile, R"({"devices":null})", plans, kCabinetPartial},
        {"no subscription", "{}", devices, plans, kCabinetPartial},
        {"not an object", profile, "[]", plans, kCabinetPartial},
        {"not JSON", profile, devices, "<html>", kCabinetPartial},
        {"a device of the wrong type", profile, R"({"devices":[1]})", plans, kCabinetInvalid},
        {"a fraction", profile, devices, R"({"plans":[{"price_minor":1.5}]})", kCabinetInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto r = readCabinet([&](const std::string& path) -> Result<std::string> {
            asked.push_back(path);
            if (path == "/v1/profile") return c.profile;
            if (path == "/v1/devices") return c.devices;
            return c.plans;
        });
        // An empty error text means that the read is expected to succeed.
        test::expectOutcome(r, c.error, c.name);
    }
    // A read error stops at once.
    std::vector<std::string> asked;
    auto r = readCabinet([&](const std::string& path) -> Result<std::string> {
        asked.push_back(path);
        if (path == "/v1/devices") return fail("нет связи");
        // Holds the members required of the profile and of the plans, so the failing devices read
        // is the only thing that can end the run.
        return std::string(R"({"subscription":{},"plans":[]})");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "нет связи");
    // The plans are not asked for after the failure, and the reader's own error text comes back
    // unchanged instead of the text for partial data.
    EXPECT_EQ(asked, (std::vector<std::string>{"/v1/profile", "/v1/devices"}));
}

TEST(CabinetReading, LaterRepliesOverwriteMemberByMember) {
    // The devices reply also carries a subscription with just a plan name. Objects are merged
    // member by member, so the name becomes "Год" while the id "m" from the profile stays.
    auto r = readCabinet([](const std::string& path) -> Result<std::string> {
        if (path == "/v1/profile")
            return std::string(R"({"subscription":{"plan_id":"m","plan_name":"Месяц"},"devices":[{"id":"x"}]})");
        if (path == "/v1/devices")
            return std::string(R"({"devices":[{"id":"d1"}],"subscription":{"plan_name":"Год"}})");
        return std::string(R"({"plans":[{"id":"p","renewal_price_minor":0},{"id":"q","renewal_price_minor":100}]})");
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Subscription.PlanID, "m") << "a partial subscription keeps what it does not name";
    EXPECT_EQ(r->Subscription.PlanName, "Год");
    // Lists are replaced and not appended to: the profile's device "x" is gone, and one device
    // remains.
    ASSERT_EQ(r->Devices.size(), 1u);
    EXPECT_EQ(r->Devices[0].ID, "d1");
    ordered_json j = cabinetJSON(*r);
    // A renewal price of 0 is left out of the output and 100 is written, so a reader of the JSON
    // has to take a missing member as no separate price.
    EXPECT_FALSE(j["plans"][0].contains("renewal_price_minor"));
    EXPECT_EQ(j["plans"][1]["renewal_price_minor"], 100);
}

TEST(CabinetReading, DeviceRemovalRules) {
    struct Case {
        const char* name;
        std::string id, current, error;
    };
    // The length limit is 128 bytes, tested from both sides. An allowed id with no current device
    // asks for a sign-in, since without knowing the current device it cannot be ruled out that the
    // id means this one.
    const Case cases[] = {
        {"another device", "d2", "d1", ""},
        {"no current device", "d2", "", "сначала войдите в учётную запись"},
        {"the current device", "d1", "d1", kRemoveElsewhere},
        {"a dot", "d.2", "d1", kBadDevice},
        {"empty", "", "d1", kBadDevice},
        {"128 bytes", std::string(128, 'a'), "d1", ""},
        {"129 bytes", std::string(129, 'a'), "d1", kBadDevice},
        {"non-ASCII", "ид", "d1", kBadDevice},
    };
    for (const auto& c : cases) {
        std::string removed;
        // Stands in for the provider call and notes the path, so the check below can tell a
        // refusal made before the call from one made after it.
        Status st = revokeCabinetDevice(c.id, c.current, [&](const std::string& path) -> Status {
            removed = path;
            return {};
        });
        if (test::expectOutcome(st, c.error, c.name)) {
            // The id goes into the path as it is. That works because the characters that would
            // need encoding are refused first, like the dot and the non-ASCII letters above.
            EXPECT_EQ(removed, "/v1/devices/" + c.id) << c.name;
        } else {
            // Still empty, so a refused removal did not make the call at all.
            EXPECT_EQ(removed, "") << c.name;
        }
    }
}

}  // namespace
}  // namespace velor
