// Account calls: the generic request, the sign-in link, the server-list
// import and usage events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/model/core_rules.h"
#include "tests/model/model_fixture.h"

namespace velor::test {
namespace {

namespace texts = app::texts;
using nlohmann::json;

// Drives the account calls of app::Core against scripted replies and checks both sides: the
// requests that went out and what the caller or the user was told. A test typically queues replies
// with answer(), makes the call and runs settle() before judging the recorded requests, callback
// arguments and alerts. accountRequest() hands its outcome to a callback, a refused sign-in link
// reports through an alert, and usage events report nothing. Recorded requests and alerts pile up
// between cases, so loops clear what they are about to count.
class Account : public ModelTest {};

struct Outcome {
    // Tells a callback that never ran from one that ran with neither reply nor error, which is a
    // valid outcome for a 200 with a body that is not JSON.
    bool called = false;
    std::optional<json> reply;
    std::optional<std::string> error;
    size_t sentBefore = 0;  // requests sent when done ran
};

TEST_F(Account, RequestReplies) {
    // Reply and error are judged apart. The object is passed on when the body is a JSON object,
    // for a refusal as well as a 200; the error is absent for a 200, is the body's "error" when
    // that is a string, and is a fixed text otherwise. So 409 with {"error":5} yields both the
    // object and kRequestFailed.
    struct Case {
        const char* what;
        FakeStep reply;
        std::optional<json> object;
        std::optional<std::string> error;
    } cases[] = {
        {"200 object", FakeStep::replying(httpReply(200, R"({"status":"signed_out"})")), json{{"status", "signed_out"}},
         std::nullopt},
        {"200 not JSON", FakeStep::replying(httpReply(200, "ok")), std::nullopt, std::nullopt},
        {"200 array", FakeStep::replying(httpReply(200, "[1]")), std::nullopt, std::nullopt},
        {"400 with error", FakeStep::replying(httpReply(400, R"({"error":"invalid_code"})")), json{{"error", "invalid_code"}},
         "invalid_code"},
        {"500 plain text", FakeStep::replying(httpReply(500, "boom\n")), std::nullopt, texts::kRequestFailed},
        {"409 error not text", FakeStep::replying(httpReply(409, R"({"error":5})")), json{{"error", 5}}, texts::kRequestFailed},
        {"403 device limit", FakeStep::replying(httpReply(403, R"({"devices":[{"id":"a"}],"error":"device_limit"})")),
         json{{"devices", {{{"id", "a"}}}}, {"error", "device_limit"}}, "device_limit"},
        {"404 of a helper without the route", FakeStep::replying(httpReply(404, "404 page not found\n", "Not Found")),
         std::nullopt, texts::kRequestFailed},
        {"too deep", FakeStep::replying(httpReply(200, std::string(1000, '[') + std::string(1000, ']'))), std::nullopt,
         std::nullopt},
        {"no reply", FakeStep::unanswered(), std::nullopt, texts::kNoReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counts below are absolute, so the requests of the previous case must go first.
        transport->clear();
        answer("POST /account/logout", {c.reply});
        Outcome out;
        core().accountRequest({.path = "/account/logout"}, [&](std::optional<json> reply, std::optional<std::string> error) {
            out = {true, std::move(reply), std::move(error), transport->sent().size()};
        });
        settle();
        ASSERT_TRUE(out.called);
        EXPECT_EQ(out.reply, c.object);
        EXPECT_EQ(out.error, c.error);
        // done runs after the account-status poll has been started.
        auto sent = transport->sent();
        EXPECT_EQ(out.sentBefore, 2u);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].request.timeout, 90);
        EXPECT_EQ(sent[0].request.payload, "{}");
        EXPECT_EQ(sent[1].request.method + " " + sent[1].request.path, "GET /account/status");
    }
}

TEST_F(Account, RequestSendsItsArguments) {
    answer("DELETE /account/devices/d%2F1", 200, R"({"status":"revoked"})");
    answer("GET /account/pair/status?id=x", 200, "{}");
    answer("POST /account/auth/request", 200, "{}");
    answer("POST /account/bad", 200, "{}");
    int done = 0;
    auto count = [&](std::optional<json>, std::optional<std::string> e) {
        EXPECT_FALSE(e);
        ++done;
    };
    // The path goes out as given: the escaped slash in d%2F1 is neither decoded nor escaped again.
    core().accountRequest({"DELETE", "/account/devices/d%2F1", {}, {}}, count);
    core().accountRequest({"GET", "/account/pair/status?id=x", {}, {{"X-Pair-Secret", "s3cret"}}}, count);
    core().accountRequest({"POST", "/account/auth/request", {{"email", "a@example.org"}, {"name", "Мой \"Mac\""}}, {}}, count);
    core().accountRequest({"POST", "/account/bad", {{"x", std::string("\xff", 1)}}, {}}, count);  // cannot encode: empty body
    settle();
    auto sent = transport->sent();
    // At least four, since account polls may follow; the four calls come first, in the order they
    // were made.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0].request.method, "DELETE");
    EXPECT_EQ(sent[1].request.headers, (app::HelperHeaders{{"X-Pair-Secret", "s3cret"}}));
    // Compared as parsed JSON, so key order and the escaping of quotes and Cyrillic do not matter.
    EXPECT_EQ(json::parse(sent[2].request.payload), (json{{"email", "a@example.org"}, {"name", "Мой \"Mac\""}}));
    EXPECT_EQ(sent[3].request.payload, "");
    bool headerOnWire = false;
    for (const auto& r : fake->requests()) headerOnWire |= r.bytes.find("\r\nX-Pair-Secret: s3cret\r\n") != std::string::npos;
    EXPECT_TRUE(headerOnWire);
    EXPECT_EQ(done, 4);
}

TEST_F(Account, SignInLink) {
    // The scheme is matched with its case, and the host auth and a token are required. Values are
    // percent-decoded but a plus is kept: b%2Bc+d becomes b+c+d, where form decoding would give
    // "b+c d".
    struct Case {
        const char* what;
        const char* url;
        bool sent;
    } cases[] = {
        {"link", "velor://auth?challenge_id=a&link_token=b%2Bc+d", true},
        {"capital scheme", "VELOR://auth?challenge_id=a&link_token=b", false},
        {"other host", "velor://pair?challenge_id=a&link_token=b", false},
        {"no token", "velor://auth?challenge_id=a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport->clear();
        // A new model per case starts with showAccount() false, so a true value can only come from
        // this link.
        app::Core model(ports);
        model.receiveAuthLink(c.url);
        // Read before settle(): the account view opens at once, without waiting for the
        // verification.
        EXPECT_EQ(model.showAccount(), c.sent);
        settle();
        auto verify = transport->sent("POST", "/account/auth/verify");
        ASSERT_EQ(verify.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        EXPECT_EQ(json::parse(verify[0].request.payload),
                  (json{{"challenge_id", "a"}, {"link_token", "b+c+d"}, {"name", "Тестовый Mac"}, {"platform", "macOS"}}));
        EXPECT_EQ(verify[0].request.timeout, 90);
    }

    // A refused verification says why in the user's words, never in the provider's.
    const std::string badCode = "Код не подходит или срок его действия истёк. Получите новый код и повторите попытку.";
    const std::string generic = "Не удалось выполнить запрос. Повторите попытку.";
    // Four error codes, matched as whole strings, give the text about the code; the other
    // failures, from the helper's own words to a closed connection, give the general one.
    // "<i>invalid_code</i>" contains a known code and still counts as unknown.
    struct Refusal {
        const char* what;
        FakeStep reply;
        std::optional<std::string> shown;  // the alert's text; none: no alert
    } refusals[] = {
        {"an unknown challenge", FakeStep::replying(httpReply(400, R"({"error":"invalid_code"})")), badCode},
        {"a used link", FakeStep::replying(httpReply(409, R"({"error":"code_used"})")), badCode},
        {"an expired link", FakeStep::replying(httpReply(400, R"({"error":"code_expired"})")), badCode},
        {"used, in the pairing's words", FakeStep::replying(httpReply(409, R"({"error":"already_used"})")), badCode},
        {"the helper's own text",
         FakeStep::replying(httpReply(400, R"({"error":"сначала импортируйте подписанный список серверов"})")), generic},
        {"markup", FakeStep::replying(httpReply(400, R"({"error":"<i>invalid_code</i>"})")), generic},
        {"no error text", FakeStep::replying(httpReply(500, "oops")), generic},
        {"no reply", FakeStep::closingAtOnce(), generic},
        {"success", FakeStep::replying(httpReply(200, R"({"status":"ok"})")), std::nullopt},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        alerts->shown.clear();
        answer("POST /account/auth/verify", {c.reply});
        core().receiveAuthLink("velor://auth?challenge_id=a&link_token=b");
        settle();
        if (!c.shown) {
            EXPECT_TRUE(alerts->shown.empty());
            continue;
        }
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, texts::kSignInFailed);
        EXPECT_EQ(alerts->shown[0].informative, *c.shown);
        EXPECT_TRUE(alerts->shown[0].buttons.empty());
    }
}

TEST_F(Account, BootstrapImport) {
    // An empty answer stands for a dismissed folder panel: nothing is sent and the callback is not
    // run, so a caller must not wait for it.
    panels->folderAnswer.reset();
    int calls = 0;
    core().importBootstrap([&](std::optional<std::string>) { ++calls; });
    settle();
    EXPECT_EQ(panels->folderTitles, std::vector<std::string>{texts::kBootstrapPanelTitle});
    EXPECT_TRUE(transport->sent().empty());
    EXPECT_EQ(calls, 0);

    panels->folderAnswer = "/Volumes/USB/список";
    struct Case {
        FakeStep reply;
        std::optional<std::string> error;
    } cases[] = {
        {FakeStep::replying(httpReply(200, R"({"serial":4})")), std::nullopt},
        {FakeStep::replying(httpReply(400, R"({"error":"подпись списка не подтверждена"})")), "подпись списка не подтверждена"},
    };
    for (const auto& c : cases) {
        transport->clear();
        answer("POST /account/bootstrap", {c.reply});
        // Two levels are needed: the outer one says that the callback ran, the inner one carries
        // its error. After a success got holds an empty optional, so ASSERT_TRUE(got) passes and
        // *got equals nullopt.
        std::optional<std::optional<std::string>> got;
        core().importBootstrap([&](std::optional<std::string> e) { got = e; });
        settle();
        ASSERT_TRUE(got);
        // Here the helper's own text reaches the caller unchanged, unlike with the sign-in link.
        EXPECT_EQ(*got, c.error);
        auto sent = transport->sent("POST", "/account/bootstrap");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json::parse(sent[0].request.payload), (json{{"path", "/Volumes/USB/список"}}));
    }
}

TEST_F(Account, UsageEventIgnoresItsReply) {
    for (int status : {200, 400, 500}) {
        transport->clear();
        alerts->shown.clear();
        answer("POST /diagnostics/action", status, status == 200 ? R"({"recorded":true})" : "invalid action\n");
        int before = changes();
        core().recordAction("cabinet_open");
        settle();
        // Exactly one request: unlike accountRequest(), a usage event starts no account poll.
        EXPECT_EQ(transport->sent().size(), 1u);
        EXPECT_TRUE(alerts->shown.empty());
        EXPECT_EQ(changes(), before);
    }
}

TEST_F(Account, LateCompletionAfterTheModelIsGone) {
    answer("POST /account/refresh", {FakeStep::replying(httpReply(200, "{}")).after(std::chrono::milliseconds(300))});
    bool called = false;
    {
        app::Core model(ports);
        // The model is destroyed at the end of this block, while the reply is still held back by
        // its 300 ms delay; called lives outside the block, so a late callback could still be
        // seen.
        model.accountRequest({.path = "/account/refresh"}, [&](std::optional<json>, std::optional<std::string>) { called = true; });
    }
    settle();
    // Runs the event loop a little longer, so that a completion arriving after settle() would be
    // caught.
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
    EXPECT_EQ(transport->sent().size(), 1u);  // and no account poll of a gone model
}

}  // namespace
}  // namespace velor::test
