// The model's stateless rules, the sentences of failed sign-in and pairing
// calls, and the decodings of the account and update documents.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "app/client/account_status.h"
#include "app/model/access_errors.h"
#include "app/model/client_update_state.h"
#include "app/model/core_rules.h"

namespace velor::app {
namespace {

// Returns the optional type itself, so a table row or a call under test can take it as it is,
// beside std::nullopt for no reply at all. The body is a std::string and may hold bytes that are
// not UTF-8.
std::optional<HelperReply> reply(int64_t status, std::string body) { return HelperReply{status, std::move(body)}; }

// 204 is the one status that succeeds with an empty body; 200 and 202 without a body fail. 199 and
// 300 pin both ends of the range: each has a body and still fails.
TEST(ActionRules, TwoHundredsWithABodyOr204Succeed) {
    struct Case {
        std::optional<HelperReply> reply;
        bool ok;
    } cases[] = {
        {std::nullopt, false},        {reply(200, "ok"), true},  {reply(200, ""), false},
        {reply(204, ""), true},       {reply(201, "x"), true},   {reply(299, "x"), true},
        {reply(202, ""), false},      {reply(300, "x"), false},  {reply(199, "x"), false},
        {reply(500, "boom"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(actionSucceeded(c.reply), c.ok) << (c.reply ? std::to_string(c.reply->status) + " " + c.reply->body : "none");
}

// The body is tried before the status: a 403 whose text speaks of cancelling or of the signature
// gets that sentence, and kForbidden is left for a 403 whose text matches neither. Words match
// inside longer ones and in either case, as "Canceled" and "SIGNATURE" show. Whatever no rule
// claims, even a 200 with an empty body, ends as kNotConfirmed.
TEST(ActionRules, AlertTextComesFromTheReply) {
    struct Case {
        std::optional<HelperReply> reply;
        const char* text;
    } cases[] = {
        {std::nullopt, texts::kNoReplyInTime},
        {reply(403, "установка отменена"), texts::kCancelled},
        {reply(500, "Operation Canceled by user"), texts::kCancelled},
        {reply(500, "bad signature; cancel"), texts::kCancelled},  // cancellation is tried first
        {reply(403, "Подпись не совпала"), texts::kSignature},
        {reply(500, "code SIGNATURE invalid"), texts::kSignature},
        {reply(403, "нет прав"), texts::kForbidden},
        {reply(409, "занято"), texts::kConflict},
        {reply(502, "канал не запущен"), texts::kNotConfirmed},
        {reply(200, ""), texts::kNotConfirmed},
        {reply(403, std::string("\xff\xfe cancel", 9)), texts::kForbidden},  // not UTF-8: matched as empty
    };
    for (const auto& c : cases) EXPECT_EQ(actionErrorText(c.reply), c.text) << (c.reply ? c.reply->body : "none");
}

// The text passes through unchanged, trailing newline included, whatever the status. A lone \xc3
// opens a two-byte UTF-8 sequence that never ends, so it counts as no reply, while an empty body
// is valid text and stays empty.
TEST(ActionRules, ReplyTextOrNoReply) {
    EXPECT_EQ(replyTextOrNoReply(std::nullopt), texts::kNoReply);
    EXPECT_EQ(replyTextOrNoReply(reply(500, "помощник не установлен\n")), "помощник не установлен\n");
    EXPECT_EQ(replyTextOrNoReply(reply(500, "\xc3")), texts::kNoReply);
    EXPECT_EQ(replyTextOrNoReply(reply(200, "")), "");
}

// Encoding works on the UTF-8 bytes, so "В" becomes %D0%92. "+" has to become %2B because a query
// may read a bare plus as a blank, and an unescaped "&to=" in a file name would start a second
// parameter and change the destination.
TEST(ExportRules, TargetEncodesAllButUnreservedAndSlash) {
    struct Case {
        const char* path;
        const char* target;
    } cases[] = {
        {"/Users/u501/Downloads/a.zip", "/export?to=/Users/u501/Downloads/a.zip"},
        {"/tmp/a+b c.zip", "/export?to=/tmp/a%2Bb%20c.zip"},
        {"/tmp/x&to=/etc/y#z?.zip", "/export?to=/tmp/x%26to%3D/etc/y%23z%3F.zip"},
        {"/tmp/Велор.zip", "/export?to=/tmp/%D0%92%D0%B5%D0%BB%D0%BE%D1%80.zip"},
        {"/tmp/a~b_c-d.e", "/export?to=/tmp/a~b_c-d.e"},
        {"/tmp/line\nbreak%", "/export?to=/tmp/line%0Abreak%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(exportTarget(c.path), c.target) << c.path;
}

TEST(ExportRules, NameCarriesTheLocalMinute) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 11 is December and appears as 12 in the name.
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 19;
    t.tm_min = 59;
    // Seconds are dropped, not rounded: 19:59:30 gives 1959 and not 2000.
    t.tm_sec = 30;
    // -1 lets mktime work out daylight saving for the local zone. The time is built and formatted
    // in the same zone, so the expected name holds wherever the test runs.
    t.tm_isdst = -1;
    EXPECT_EQ(exportName(std::mktime(&t)), "Велор-журналы-2026-12-14-1959.zip");
}

// The flag comes in with two dashes and goes out with one; the one-dash spelling is not recognised
// as input. The first occurrence wins, and the argument after it is taken as the value whatever it
// is, even another flag. A flag at the very end has no value, so nothing is passed on.
TEST(LaunchRules, RestoreChannelIsPassedOnOnce) {
    using Args = std::vector<std::string>;
    struct Case {
        Args arguments;
        Args passed;
    } cases[] = {
        {{"/app/velor", "--restore-channel", "3"}, {"-restore-channel", "3"}},
        {{"/app/velor", "--restore-channel"}, {}},
        {{"/app/velor", "--restore-channel", "3", "--restore-channel", "4"}, {"-restore-channel", "3"}},
        {{"/app/velor", "--restore-channel", "--restore-channel", "4"}, {"-restore-channel", "--restore-channel"}},
        {{"/app/velor", "-restore-channel", "3"}, {}},
        {{"/app/velor"}, {}},
        {{"--restore-channel", "x y"}, {"-restore-channel", "x y"}},  // the first argument is looked at too
    };
    for (const auto& c : cases) EXPECT_EQ(restoreChannelArguments(c.arguments), c.passed);
}

TEST(LinkRules, SignInLinkFromItsRawText) {
    struct Case {
        const char* url;
        std::optional<AuthLink> link;
    } cases[] = {
        {"velor://auth?challenge_id=a&link_token=b", AuthLink{"a", "b"}},
        {"velor://auth?link_token=b&challenge_id=a", AuthLink{"a", "b"}},
        {"velor://auth?challenge_id=&link_token=", AuthLink{"", ""}},
        {"velor://auth?challenge_id=a&challenge_id=z&link_token=b", AuthLink{"a", "b"}},
        {"velor://auth?challenge_id=a+b%2Bc&link_token=%D1%82", AuthLink{"a+b+c", "т"}},
        {"velor://auth/path?challenge_id=a&link_token=b#frag", AuthLink{"a", "b"}},
        {"velor://user@auth:8080?challenge_id=a&link_token=b", AuthLink{"a", "b"}},
        {"VELOR://auth?challenge_id=a&link_token=b", std::nullopt},
        {"velor://AUTH?challenge_id=a&link_token=b", std::nullopt},
        {"velor://other?challenge_id=a&link_token=b", std::nullopt},
        {"velor:auth?challenge_id=a&link_token=b", std::nullopt},
        {"velor://auth?challenge_id=a", std::nullopt},
        {"velor://auth?challenge_id&link_token=b", std::nullopt},
        {"velor://auth?challenge_id=a&link_token=b%2", std::nullopt},
        {"velor://auth?challenge_id=a&link_token=%FF", std::nullopt},
        {"velor://auth?challenge_id=a b&link_token=b", std::nullopt},
        {"velor://auth", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseAuthLink(c.url), c.link) << c.url;
}

// A name is listed when its line is a VPN in state Connected and its provider differs from the own
// identifier, which is compared whole, blanks included. Results are free of duplicates and sorted;
// lines with an empty name or of excessive length are dropped.
TEST(ScanRules, ConnectedVPNNames) {
    using Names = std::vector<std::string>;
    const std::string header = "Available network connection services in the current set (*=enabled):\n";
    // Builds one service line: Connected, S1, a.one and Same give * (Connected)      S1 VPN
    // (a.one) "Same"   [VPN/a.one].
    auto line = [](const std::string& state, const std::string& id, const std::string& provider, const std::string& name) {
        return "* (" + state + ")      " + id + " VPN (" + provider + ") \"" + name + "\"   [VPN/" + provider + "]\n";
    };
    // The byte order row tells UTF-8 order from UTF-16 order: U+FF41 starts with EF and sorts
    // before U+1F600, which starts with F0, whereas the latter's surrogates (D83D) would come
    // first in UTF-16. The line break row separates its entries with a carriage return, U+2028 and
    // U+0085, so splitting at "\n" alone would not find all three names.
    struct Case {
        const char* what;
        std::string output;
        std::optional<std::string> own;
        Names names;
    } cases[] = {
        {"own service skipped", header + line("Connected", "S1", "org.velor.app", "Велор") + line("Connected", "S2", "org.other", "Other"),
         "org.velor.app", {"Other"}},
        {"no identifier skips nothing", header + line("Connected", "S1", "org.velor.app", "Велор"), std::nullopt, {"Велор"}},
        {"same name twice", header + line("Connected", "S1", "a.one", "Same") + line("Connected", "S2", "a.two", "Same"),
         std::nullopt, {"Same"}},
        {"other states and kinds", header + line("Disconnected", "S1", "a", "A") + line("Connecting", "S2", "b", "B") +
                                       "* (Connected)      S3 PPP --> L2TP \"L2TP\" [PPP/L2TP]\n",
         std::nullopt, {}},
        {"byte order", header + line("Connected", "1", "p1", "b") + line("Connected", "2", "p2", "A") +
                           line("Connected", "3", "p3", "a") + line("Connected", "4", "p4", "\xF0\x9F\x98\x80") +
                           line("Connected", "5", "p5", "\xEF\xBD\x81"),
         std::nullopt, {"A", "a", "b", "\xEF\xBD\x81", "\xF0\x9F\x98\x80"}},
        {"nothing connected", header, std::nullopt, {}},
        {"without asterisk or blanks", "(Connected) S1 VPN (p) \"N\"", std::nullopt, {"N"}},
        {"other line breaks", "(Connected) S1 VPN (p) \"N1\"\r(Connected) S2 VPN (p) \"N2\"\xE2\x80\xA8(Connected) S3 VPN (p) \"N3\"\xC2\x85",
         std::nullopt, {"N1", "N2", "N3"}},
        {"identifier with blanks", "(Connected) S1 VPN (a b) \"N\"", "a b", {}},
        {"empty name", "(Connected) S1 VPN (p) \"\"", std::nullopt, {}},
        {"overlong line", "(Connected) S1 VPN (p) \"" + std::string(10000, 'x') + "\"", std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(connectedVPNNames(c.output, c.own), c.names) << c.what;
}

TEST(AccountStatusModel, Decoding) {
    const std::string full =
        R"({"active":true,"allow_server_selection":true,"bootstrap":true,"device_id":"d1","ends_at":null,"error":"",)"
        R"("keychain_error":false,"pending_credentials":false,"plan":"Год","revision":7,"signed_in":true})";
    auto a = decodeAccountStatus(full);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(a->bootstrap && a->signed_in && a->active);
    EXPECT_EQ(a->device_id, "d1");
    EXPECT_EQ(a->plan, "Год");
    EXPECT_FALSE(a->ends_at);
    EXPECT_EQ(a->revision, 7u);

    // Changes one key of the full document and decodes the result. An empty value removes the key;
    // anything else is parsed as JSON, so a string has to carry its own quotes, as in "\"1\"".
    auto with = [&](const std::string& key, const std::string& value) {
        auto j = nlohmann::json::parse(full);
        if (value.empty()) j.erase(key);
        else j[key] = nlohmann::json::parse(value);
        return decodeAccountStatus(j.dump());
    };
    // Zero and negative times are real values and must stay distinct from an absent or null
    // ends_at, which decodes to no value.
    EXPECT_EQ(with("ends_at", "0")->ends_at, 0);
    EXPECT_EQ(with("ends_at", "-5")->ends_at, -5);
    EXPECT_FALSE(with("ends_at", "")->ends_at);
    EXPECT_FALSE(with("revision", "")->revision);
    // 2^64-1 fits neither a signed 64-bit integer nor a double exactly, so the revision has to be
    // read as unsigned.
    EXPECT_EQ(with("revision", "18446744073709551615")->revision, UINT64_MAX);
    // Numbers are not converted: a negative or fractional revision fails instead of wrapping or
    // being cut, and 1 does not pass for true. Unlike ends_at and revision, the texts and flags
    // listed here may not be missing, nor may plan or error be null.
    const std::pair<const char*, const char*> failing[] = {
        {"revision", "-1"}, {"revision", "1.5"}, {"ends_at", "2.5"}, {"ends_at", "\"1\""},
        {"plan", ""},       {"plan", "null"},    {"device_id", ""},  {"signed_in", "1"},
        {"error", "null"},  {"bootstrap", ""},
    };
    for (const auto& [key, value] : failing) EXPECT_FALSE(with(key, value)) << key << "=" << value;
    // Valid JSON is not enough: the root has to be an object, so an array fails just as plain text
    // does.
    EXPECT_FALSE(decodeAccountStatus("[]"));
    EXPECT_FALSE(decodeAccountStatus("404 page not found\n"));
    EXPECT_FALSE(decodeAccountStatus(std::string(100, '[') + std::string(100, ']')));
    EXPECT_EQ(AccountStatus(), AccountStatus{});
    EXPECT_FALSE(AccountStatus().bootstrap);
}

TEST(UpdateStateModel, DecodingAndDerivedValues) {
    // The unknown key "extra" is there to show that additional fields do not make decoding fail.
    const std::string full =
        R"({"configured":true,"due":true,"error":"","required":true,"target_build":121,"version":"1.2","notice":"n",)"
        R"("paused":false,"auto_update":true,"phase":"running","progress":0,"last_checked_at":17,"extra":1})";
    auto s = decodeClientUpdateState(full);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->target_build, 121);
    // An update is available when the target exceeds the installed build: 121 is news to 120 but
    // not to 121 itself.
    EXPECT_TRUE(s->available(120));
    EXPECT_FALSE(s->available(121));
    EXPECT_EQ(s->notificationBuild(120), 121);
    EXPECT_EQ(s->title(), "Требуется обновление");
    // Pausing silences the notification, so its build drops from 121 to 0, but the title still
    // follows the required flag.
    s->paused = true;
    EXPECT_EQ(s->notificationBuild(120), 0);
    EXPECT_EQ(s->title(), "Требуется обновление");
    EXPECT_EQ(ClientUpdateState().title(), "Доступно обновление");
    EXPECT_FALSE(ClientUpdateState().available(0));  // target 0 is never available
    // 0 is greater than -3, so comparing the builds alone would report an update here; a target of
    // 0 has to be ruled out separately.
    EXPECT_FALSE(ClientUpdateState().available(-3));

    auto j = nlohmann::json::parse(full);
    // Each key is removed from a fresh copy, so a failure can be put down to that key alone.
    for (const char* key : {"phase", "progress", "configured", "last_checked_at"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_FALSE(decodeClientUpdateState(missing.dump())) << key;
    }
    auto textual = j;
    textual["progress"] = "5";
    EXPECT_FALSE(decodeClientUpdateState(textual.dump()));
    auto nulled = j;
    nulled["version"] = nullptr;
    EXPECT_FALSE(decodeClientUpdateState(nulled.dump()));
}

// The whole text must be one signed decimal number; a blank, a dot or a trailing letter gives 0.
// Overflow also gives 0 and is not clamped: 9223372036854775807 is kept, one more is not. A result
// of 0 therefore cannot be told apart from unreadable text.
TEST(UpdateStateModel, BuildNumbers) {
    struct Case {
        const char* text;
        int64_t build;
    } cases[] = {{"120", 120}, {"+7", 7}, {"-3", -3}, {"", 0}, {"1.2.0", 0}, {" 12", 0}, {"12a", 0},
                 {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN}, {"+", 0}};
    for (const auto& c : cases) EXPECT_EQ(parseBuildNumber(c.text), c.build) << c.text;
}

// replace returns a new generation when the build changes, and nothing when it stays the same,
// leaving the counter alone. Here 5 gives 1, 5 again gives nothing, and 6 gives 2.
TEST(UpdateStateModel, NotificationState) {
    UpdateNotificationState n;
    EXPECT_EQ(n.replace(5), 1u);
    EXPECT_EQ(n.replace(5), std::nullopt);
    EXPECT_EQ(n.generation, 1u);
    EXPECT_EQ(n.replace(6), 2u);
    // Build and generation must both match the current ones, so anything still carrying generation
    // 1 or build 5 is turned away once 6 has taken over.
    EXPECT_TRUE(n.accepts(6, 2));
    EXPECT_FALSE(n.accepts(6, 1));
    EXPECT_FALSE(n.accepts(5, 2));
    // Going to build 0 still counts as a change and advances the generation to 3, which makes
    // earlier pairs stale. The pair (0, 3) is refused although both numbers match, since 0 stands
    // for no build.
    EXPECT_EQ(n.replace(0), 3u);
    EXPECT_FALSE(n.accepts(0, 3));
}

// Codes are matched exactly: another case or a stray blank falls through to the generic sentence,
// as do a missing and an empty code. Ready-made messages passed in place of a code get it too, so
// their wording does not reach the user.
TEST(AccessErrors, ProviderCodesAndEverythingElse) {
    const std::string limit =
        "Все места для устройств заняты. Удалите лишнее устройство из активного аккаунта и повторите попытку. Или "
        "оформите новую подписку с другим email.";
    const std::string badCode = "Код не подходит или срок его действия истёк. Получите новый код и повторите попытку.";
    const std::string generic = "Не удалось выполнить запрос. Повторите попытку.";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"device_limit", limit},
        {"device_management_required", limit},
        {"invalid_code", badCode},
        {"expired", badCode},
        {"not_found", badCode},
        {"code_expired", badCode},
        {"code_used", badCode},
        {"already_used", badCode},
        {"rate_limited", "Слишком много попыток. Подождите и повторите попытку."},
        {"mail_unavailable", "Отправка писем временно недоступна. Повторите попытку позже."},
        {"email_verification_required", "Подтвердите email с помощью одноразового кода из письма."},
        {std::nullopt, generic},
        {"", generic},
        {"DEVICE_LIMIT", generic},
        {" invalid_code", generic},
        {"invalid_code ", generic},
        {"CODE_USED", generic},
        {"code_used ", generic},
        {"Запрос не выполнен.", generic},
        {"Помощник не ответил.", generic},
        {"сначала импортируйте подписанный список серверов", generic},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(deviceAccessExplanation(code), text) << code.value_or("(none)");
}

}  // namespace
}  // namespace velor::app
