// The control actions: what each sends, the busy guard, how replies are
// judged and which alert follows.
#include <gtest/gtest.h>

#include <functional>

#include "app/model/core_rules.h"
#include "tests/model/model_fixture.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace texts = app::texts;

// An alert port that notes how many requests had gone out when each alert came up.
class OrderedAlerts : public FakeAlerts {
public:
    // The count is taken before the alert is handed on, so it reflects what had been sent when the
    // alert came up, not what followed its answer. Without a transport it is 0.
    int runModal(const app::Alert& alert) override {
        sentBefore.push_back(transport ? transport->sent().size() : 0);
        return FakeAlerts::runModal(alert);
    }
    std::shared_ptr<RecordingTransport> transport;
    // One entry per alert, in order of appearance; tests that read index 0 clear the list before
    // each case.
    std::vector<size_t> sentBefore;
};

// Replaces the fixture's alert port with one that also records timing. alerts and ordered point to
// the same object, so alerts->shown[i] and ordered->sentBefore[i] describe the same alert as long
// as both lists start empty together. Models have to be built after the constructor has run, since
// they get the port through ports.
class Actions : public ModelTest {
protected:
    Actions() {
        ordered->transport = transport;
        alerts = ordered;
        ports.alerts = ordered;
    }
    std::shared_ptr<OrderedAlerts> ordered = std::make_shared<OrderedAlerts>();

    // The targets sent, in order.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& s : transport->sent()) out.push_back(s.request.method + " " + s.request.path);
        return out;
    }
};

TEST_F(Actions, EachSendsItsRequest) {
    // Each case gives the model a status, performs one action and describes the first request it
    // must send. The status matters for connect: connect(3) sends /connect?i=3 only when
    // allow_server_selection is true, and plain /connect when it is false.
    struct Case {
        const char* what;
        std::string status;  // the status the model holds first
        std::function<void(app::Core&)> act;
        const char* method;
        const char* target;
        double timeout;
        // In this table only disconnectAndWait() sends on the blocking path; its limit for /stop
        // is 5 against 30 for disconnect().
        bool blocking;
        const char* payload;
    } cases[] = {
        {"connect with server choice", statusBody(false, false, false, R"({"allow_server_selection": true})"),
         [](app::Core& c) { c.connect(3); }, "POST", "/connect?i=3", 20, false, ""},
        {"connect without server choice", statusBody(false, false, false, R"({"allow_server_selection": false})"),
         [](app::Core& c) { c.connect(3); }, "POST", "/connect", 20, false, ""},
        {"connect, choice not said", statusBody(), [](app::Core& c) { c.connect(1); }, "POST", "/connect", 20, false, ""},
        {"manual choice", statusBody(), [](app::Core& c) { c.selectManually(); }, "POST", "/autoconnect/cancel", 5, false, ""},
        {"autoconnect on", statusBody(), [](app::Core& c) { c.setAutoconnect(true); }, "POST", "/autoconnect?on=1", 20, false, ""},
        {"autoconnect off", statusBody(), [](app::Core& c) { c.setAutoconnect(false); }, "POST", "/autoconnect?on=0", 20, false, ""},
        {"install", statusBody(), [](app::Core& c) { c.install(); }, "POST", "/install", 180, false, ""},
        {"disconnect", statusBody(), [](app::Core& c) { c.disconnect(); }, "POST", "/stop", 30, false, ""},
        {"disconnect and wait", statusBody(), [](app::Core& c) { c.disconnectAndWait(); }, "POST", "/stop", 5, true, ""},
        {"protection on", statusBody(), [](app::Core& c) { c.setProtection(true); }, "POST", "/protection?on=1", 90, false, ""},
        {"protection off", statusBody(), [](app::Core& c) { c.setProtection(false); }, "POST", "/protection?on=0", 90, false, ""},
        {"speed check", statusBody(true, false, false, R"({"check_wait_ms": 0})"), [](app::Core& c) { c.check(); }, "POST",
         "/check", 25, false, ""},
        {"update check", statusBody(), [](app::Core& c) { c.checkUpdates(); }, "POST", "/updates/prepare?manual=1", 25, false, ""},
        {"usage event", statusBody(), [](app::Core& c) { c.recordAction("plans_open"); }, "POST", "/diagnostics/action", 3,
         false, R"({"action":"plans_open"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = modelWithStatus(c.status);
        c.act(*model);
        settle();
        auto sent = transport->sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].request.method, c.method);
        EXPECT_EQ(sent[0].request.path, c.target);
        EXPECT_EQ(sent[0].request.timeout, c.timeout);
        EXPECT_EQ(sent[0].blocking, c.blocking);
        EXPECT_EQ(sent[0].request.payload, c.payload);
        EXPECT_TRUE(sent[0].request.headers.empty());
        // And on the wire: one HTTP/1.0 request with the fixed head lines.
        bool seen = false;
        // rfind with position 0 can match only at the very start, so this tests the request line
        // and not text further in.
        for (const auto& r : fake->requests())
            seen |= r.bytes.rfind(std::string(c.method) + " " + c.target + " HTTP/1.0\r\n", 0) == 0;
        EXPECT_TRUE(seen);
    }
}

TEST_F(Actions, BusyGuardsConnectAutoconnectAndInstall) {
    auto model = modelWithStatus(statusBody());
    // The 400 ms delay keeps this first connect unanswered, and the model busy, while the calls
    // below are made.
    answer("POST /connect", {FakeStep::replying(httpReply(200, "ok")).after(milliseconds(400))});
    model->connect(0);
    EXPECT_TRUE(model->busy());
    // This call and the next two find the model busy and are dropped, not queued: after settle()
    // none of them has been sent.
    model->connect(1);
    model->setAutoconnect(true);
    model->install();
    // disconnect and strict protection set busy without looking at it
    model->disconnect();
    model->setProtection(true);
    settle();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(transport->sent("POST", "/connect").size(), 1u);
    EXPECT_TRUE(transport->sent("POST", "/autoconnect?on=1").empty());
    EXPECT_TRUE(transport->sent("POST", "/install").empty());
    EXPECT_EQ(transport->sent("POST", "/stop").size(), 1u);
    EXPECT_EQ(transport->sent("POST", "/protection?on=1").size(), 1u);
}

TEST_F(Actions, GuardedRepliesAndTheirAlerts) {
    // Success needs a 200 with a body or an empty 204; an empty 200 counts as not confirmed. For
    // 403 and 409 the user sees a fixed text and not the body. A reply whose status line has no
    // reason phrase is treated like no reply, even with 200 and "ok".
    struct Case {
        const char* what;
        FakeStep reply;
        std::optional<std::string> text;  // the alert's informative text; none: no alert
    } cases[] = {
        {"200 ok", FakeStep::replying(httpReply(200, "ok")), std::nullopt},
        {"204 empty", FakeStep::replying(httpReply(204, "", "No Content")), std::nullopt},
        {"200 empty", FakeStep::replying(httpReply(200, "")), texts::kNotConfirmed},
        {"403", FakeStep::replying(httpReply(403, "ручной выбор сервера недоступен\n")), texts::kForbidden},
        {"409", FakeStep::replying(httpReply(409, "занято\n")), texts::kConflict},
        {"502 cancelled", FakeStep::replying(httpReply(502, "Canceled\n")), texts::kCancelled},
        {"no reply", FakeStep::unanswered(), texts::kNoReplyInTime},
        {"no reason phrase", FakeStep::replying(httpReply(200, "ok", "")), texts::kNoReplyInTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = modelWithStatus(statusBody());
        // The exact counts below need requests and alerts to start empty for each case, which is
        // left to modelWithStatus(); sentBefore belongs to this file's alert port and is cleared
        // here.
        ordered->sentBefore.clear();
        answer("POST /autoconnect?on=1", {c.reply});
        model->setAutoconnect(true);
        settle();
        EXPECT_FALSE(model->busy());
        // A refresh follows either way: the account poll, then the status poll.
        auto t = targets();
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t[1], "GET /account/status");
        EXPECT_EQ(t[2], "GET /status");
        if (!c.text) {
            EXPECT_TRUE(alerts->shown.empty());
            continue;
        }
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, texts::kActionFailed);
        EXPECT_EQ(alerts->shown[0].informative, *c.text);
        EXPECT_EQ(ordered->sentBefore[0], 3u);  // the refresh went out before the alert
    }
}

TEST_F(Actions, InstallFollowUp) {
    // After a confirmed POST /install the model reads /status once more and calls the helper
    // installed only if that reply is a 200, can be parsed and reports the helper. The third case
    // has a good body but status 500, so it fails like the two beside it.
    struct Case {
        const char* what;
        std::string followUp;  // the status the follow-up reads
        int followUpStatus;
        bool installed;
        const char* text;
    } cases[] = {
        {"service answers", statusBody(false, true), 200, true, ""},
        {"service not there yet", statusBody(false, false), 200, false, texts::kNotConfirmed},
        {"status refused", statusBody(false, true), 500, false, texts::kNotConfirmed},
        {"status unreadable", "{", 200, false, texts::kNotConfirmed},
    };
    // Long enough that the delay cannot end helperChecking() during a case; only the follow-up
    // can. It is set before the models are built.
    ports.delays.helperCheck = std::chrono::minutes(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto model = modelWithStatus(statusBody());
        ordered->sentBefore.clear();
        ASSERT_TRUE(model->helperChecking());
        answer("POST /install", {FakeStep::replying(httpReply(200, "ok"))});
        // The delay opens a window between the follow-up being sent and being judged, in which
        // busy() can be seen to hold.
        answer("GET /status", {FakeStep::replying(httpReply(c.followUpStatus, c.followUp)).after(milliseconds(200))});
        model->install();
        EXPECT_TRUE(pumpUntil([&] { return transport->sent("GET", "/status").size() == 1; }));
        EXPECT_TRUE(model->busy());  // until the follow-up has been judged
        settle();
        EXPECT_FALSE(model->busy());
        auto follow = transport->sent("GET", "/status");
        ASSERT_FALSE(follow.empty());
        // The limit tells the two reads of /status apart: 10 for the follow-up, 5 for the refresh.
        EXPECT_EQ(follow[0].request.timeout, 10);
        // A confirmed install ends the helper check; a failed follow-up leaves it going.
        EXPECT_EQ(model->helperChecking(), !c.installed);
        EXPECT_EQ(model->status().helper, c.installed);
        if (c.installed) {
            EXPECT_TRUE(alerts->shown.empty());
        } else {
            ASSERT_EQ(alerts->shown.size(), 1u);
            EXPECT_EQ(alerts->shown[0].message, texts::kHelperNotReady);
            EXPECT_EQ(alerts->shown[0].informative, c.text);
            // After a failed follow-up the refresh starts once the alert is dismissed.
            EXPECT_EQ(ordered->sentBefore[0], 2u);
        }
        // The refresh follows the follow-up.
        auto reads = transport->sent("GET", "/status");
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[1].request.timeout, 5);
    }

    // A failed POST /install has its own title.
    auto model = modelWithStatus(statusBody());
    answer("POST /install", 403, "установка отменена\n");
    model->install();
    settle();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, texts::kInstallFailed);
    // The reply is a 403, yet the text is kCancelled and not kForbidden as for the 403 in
    // GuardedRepliesAndTheirAlerts: the wording of the body counts before the status code.
    EXPECT_EQ(alerts->shown[0].informative, texts::kCancelled);
    // The single read has limit 5, so it is the refresh: a failed install has no follow-up.
    EXPECT_TRUE(transport->sent("GET", "/status").size() == 1 && transport->sent("GET", "/status")[0].request.timeout == 5);
}

TEST_F(Actions, DisconnectSucceedsOnlyWith200) {
    // Stricter than the guarded actions: an empty 204 is a failure here. The alert shows the body
    // as received, line end included, so 204 gives an empty text; a body that is not UTF-8 is
    // reported as no reply.
    struct Case {
        FakeStep reply;
        std::optional<std::string> text;
    } cases[] = {
        {FakeStep::replying(httpReply(200, "ok")), std::nullopt},
        {FakeStep::replying(httpReply(204, "", "No Content")), ""},
        {FakeStep::replying(httpReply(502, "канал не запущен\n")), "канал не запущен\n"},
        {FakeStep::replying(httpReply(502, "\xff\n")), texts::kNoReply},
        {FakeStep::unanswered(), texts::kNoReply},
    };
    for (const auto& c : cases) {
        auto model = modelWithStatus(statusBody(true));
        answer("POST /stop", {c.reply});
        model->disconnect();
        EXPECT_TRUE(model->busy());
        settle();
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(transport->sent("GET", "/status").size(), 1u);
        if (!c.text) {
            EXPECT_TRUE(alerts->shown.empty());
            continue;
        }
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, texts::kStopFailed);
        EXPECT_EQ(alerts->shown[0].informative, *c.text);
    }
}

TEST_F(Actions, StrictProtectionAsksFirst) {
    auto model = modelWithStatus(statusBody());
    // An answer is an index into the alert's buttons, so 1 picks the second of the pair checked
    // below.
    alerts->answers = {1};  // "Отмена"
    model->setProtection(true);
    settle();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, texts::kProtectionOnQuestion);
    EXPECT_EQ(alerts->shown[0].informative, texts::kProtectionOnText);
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Включить", "Отмена"}));
    EXPECT_TRUE(transport->sent().empty());
    // Declining the question must leave the model free; a busy flag set before asking would stay
    // on with no reply to clear it.
    EXPECT_FALSE(model->busy());

    alerts->shown.clear();
    // Success for protection is 204, so only the question is shown; the 200 with "ok" further down
    // counts as a failure and its body becomes the alert's text.
    answer("POST /protection?on=0", 204, "");
    model->setProtection(false);
    settle();
    ASSERT_EQ(alerts->shown.size(), 1u);  // the question only
    EXPECT_EQ(alerts->shown[0].message, texts::kProtectionOffQuestion);
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Выключить", "Отмена"}));

    alerts->shown.clear();
    answer("POST /protection?on=1", 200, "ok");
    model->setProtection(true);
    settle();
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].message, texts::kProtectionFailed);
    EXPECT_EQ(alerts->shown[1].informative, "ok");
}

TEST_F(Actions, SpeedCheck) {
    // Guards: each of these sends nothing.
    struct Guard {
        const char* what;
        std::string status;
    } guards[] = {
        {"not running", statusBody(false)},
        {"waiting", statusBody(true, false, false, R"({"check_wait_ms": 1200})")},
    };
    // check() sends nothing when the status says not running or when check_wait_ms is above zero,
    // as with 1200 here; checking() must not be left on in either case.
    for (const auto& g : guards) {
        auto model = modelWithStatus(g.status);
        model->check();
        settle();
        EXPECT_TRUE(transport->sent().empty()) << g.what;
        EXPECT_FALSE(model->checking());
    }

    // The order matters: the first case is the only one that yields a result, and the checks after
    // each later case expect that same result to have survived. An error text is trimmed, so "
    // повторить через 2 с\n" loses its leading space and line end; an empty body gives an empty
    // error.
    struct Case {
        const char* what;
        FakeStep reply;
        std::string error;
        bool result;
    } cases[] = {
        {"result", FakeStep::replying(httpReply(200, R"({"bps": 16000000, "channel": "Два", "wait_ms": 5000})")), "", true},
        {"no reply", FakeStep::unanswered(), texts::kCheckNoReply, false},
        {"500 empty", FakeStep::replying(httpReply(500, "")), "", false},
        {"429", FakeStep::replying(httpReply(429, " повторить через 2 с\n")), "повторить через 2 с", false},
        {"not UTF-8", FakeStep::replying(httpReply(502, "\xc3")), texts::kCheckFailed, false},
        {"unreadable", FakeStep::replying(httpReply(200, R"({"bps": 1})")), texts::kCheckUnreadable, false},
    };
    auto model = modelWithStatus(statusBody(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeStep step = c.reply;
        answer("POST /check", {step.after(milliseconds(100))});
        model->check();
        EXPECT_TRUE(model->checking());
        // An old error is dropped as soon as a new check starts: after "no reply" has left
        // kCheckNoReply, the next case finds it empty here, before its own reply.
        EXPECT_EQ(model->checkError(), "");
        model->check();  // a second one while the first is in flight sends nothing
        settle();
        EXPECT_FALSE(model->checking());
        EXPECT_EQ(model->checkError(), c.error);
        // A failure keeps the earlier result.
        ASSERT_TRUE(model->checkResult());
        EXPECT_EQ(model->checkResult()->bps, 16000000);
        EXPECT_EQ(model->checkResult()->channel, "Два");
        ASSERT_TRUE(model->checkedAt());
    }
    // check() is called twelve times, twice for each of the six cases, and sends six requests.
    EXPECT_EQ(transport->sent("POST", "/check").size(), std::size(cases));
    EXPECT_TRUE(alerts->shown.empty());

    // busy blocks it too
    answer("POST /stop", {FakeStep::replying(httpReply(200, "ok")).after(milliseconds(300))});
    model->disconnect();
    // The list still holds the checks sent above, which would make the final test for an empty
    // list fail.
    transport->clear();
    model->check();
    settle();
    EXPECT_TRUE(transport->sent("POST", "/check").empty());
}

TEST_F(Actions, LaunchAtLogin) {
    // Only enabled counts as on, so a registration that ends in requiresApproval leaves
    // launchAtLogin() false. When the system refuses, the value stays as it was and the reason
    // goes to the system log behind a fixed prefix: a refused switch-off stays true.
    struct Case {
        const char* what;
        app::LoginItemStatus before;
        bool on;
        app::LoginItemStatus afterRegister;
        std::string refusal;
        bool initially, after;
        const char* logged;
    } cases[] = {
        {"register", app::LoginItemStatus::notRegistered, true, app::LoginItemStatus::enabled, "", false, true, nullptr},
        {"needs approval", app::LoginItemStatus::notRegistered, true, app::LoginItemStatus::requiresApproval, "", false, false,
         nullptr},
        {"unregister", app::LoginItemStatus::enabled, false, app::LoginItemStatus::enabled, "", true, false, nullptr},
        {"refused", app::LoginItemStatus::notRegistered, true, app::LoginItemStatus::enabled, "Operation not permitted", false,
         false, "автозапуск: Operation not permitted"},
        {"refused while on", app::LoginItemStatus::enabled, false, app::LoginItemStatus::enabled, "<b>нет</b>", true, true,
         "автозапуск: <b>нет</b>"},
        {"not found", app::LoginItemStatus::notFound, true, app::LoginItemStatus::notFound, "", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loginItem->current = c.before;
        loginItem->afterRegister = c.afterRegister;
        loginItem->refusal = c.refusal;
        systemLog->lines.clear();
        app::Core model(ports);
        EXPECT_EQ(model.launchAtLogin(), c.initially);
        model.setLaunchAtLogin(c.on);
        EXPECT_EQ(model.launchAtLogin(), c.after);
        EXPECT_EQ(loginItem->calls.back(), c.on);
        EXPECT_EQ(systemLog->lines, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
    }
}

TEST_F(Actions, EveryAssignmentAnnouncesAChange) {
    auto model = modelWithStatus(statusBody());
    int changes = 0, shows = 0;
    // Connected after the model has been given its status, so the count starts at zero with the
    // setters below.
    QObject::connect(model.get(), &app::Core::changed, [&] { ++changes; });
    QObject::connect(model.get(), &app::Core::showAccountChanged, [&](bool) { ++shows; });
    model->setShowAccount(false);  // equal: a change, but no show signal
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(shows, 0);
    model->setShowAccount(true);
    model->setShowAccount(true);
    // One change from setShowAccount(false) and one from each of the two setShowAccount(true)
    // calls; the show signal came only with the step from false to true.
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(shows, 1);
    model->setLaunchAtLogin(false);  // unchanged value, still announced
    EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace velor::test
