// The update controller without an update framework: its state, the checks
// up to the user helper's prepare reply, the preference and the quit questions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/model/app_updates.h"
#include "tests/model/model_fixture.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;
namespace texts = app::texts;

// Runs the update controller against a scripted transport and a list of recorded alerts. A test
// queues the replies for a route, calls the controller, lets settle() finish the pending work, and
// then compares the requests sent, the alerts shown and the controller's state. The transport and
// the alerts belong to the fixture and outlive a controller, so tests that count entries over
// several steps clear them in between. The reply helper builds a prepare answer that passes the
// controller's checks, and its arguments let a test spoil one condition at a time.
class Updates : public ModelTest {
protected:
    static std::string prepareReply(const std::string& decision, size_t capabilityLength = 64,
                                    const std::string& feed = app::kUpdateFeedURL) {
        return nlohmann::json{{"decision", decision}, {"capability", std::string(capabilityLength, 'c')}, {"feed_url", feed}}.dump();
    }
};

// The builds compare as numbers: target 121 is newer than 120, and 120 is not newer than itself.
// An own build that is not a plain number ranks below 1, so target 1 is on offer for it. Reading
// "1.2.0" by its leading digit would give 1 and fail here, since 1 is not above 1.
TEST_F(Updates, AvailableFollowsTheBundlesBuild) {
    struct Case {
        const char* own;
        int64_t target;
        bool available;
    } cases[] = {{"120", 120, false}, {"120", 121, true}, {"", 1, true}, {"1.2.0", 1, true}, {"5", 0, false}};
    for (const auto& c : cases) {
        answer("GET /updates/status", 200, updateBody(c.target));
        auto u = std::make_unique<app::AppUpdates>(transport, alerts, c.own);
        u->poll(false);
        settle();
        // Shows that the reply was taken in. Without this, the 120 against 120 case could pass
        // just because no status had arrived.
        EXPECT_EQ(u->state().target_build, c.target) << c.own;
        EXPECT_EQ(u->available(), c.available) << c.own << " " << c.target;
    }
}

TEST_F(Updates, PollKeepsOneInFlightAndTheStateOnFailures) {
    // The replies are used in this order. The first is held back for 200 ms so that the second
    // poll() finds it still in flight. The 500 carries a well-formed body with 140, which would
    // show up in the state if the status code were ignored. The last is a 200 whose body lacks the
    // update fields.
    answer("GET /updates/status", {FakeStep::replying(httpReply(200, updateBody(130))).after(milliseconds(200)),
                                   FakeStep::replying(httpReply(500, updateBody(140))),
                                   FakeStep::replying(httpReply(200, R"({"phase": "running"})"))});
    app::AppUpdates u(transport, alerts, "120");
    int changes = 0;
    QObject::connect(&u, &app::AppUpdates::changed, [&] { ++changes; });
    u.poll(true);
    u.poll(true);
    EXPECT_TRUE(u.polling());
    settle();
    // The overlapping poll was dropped, not queued: a queued one would have gone out during
    // settle() and used up the 500.
    EXPECT_EQ(transport->sent("GET", "/updates/status").size(), 1u);
    EXPECT_EQ(u.state().target_build, 130);
    u.poll(false);
    settle();
    u.poll(false);
    settle();
    EXPECT_EQ(u.state().target_build, 130);
    // One signal, from the reply that was applied. The two failed polls neither alter the state
    // nor notify listeners.
    EXPECT_EQ(changes, 1);
    auto sent = transport->sent("GET", "/updates/status");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].request.timeout, 2);
    EXPECT_EQ(sent[0].request.payload, "");
}

TEST_F(Updates, Check) {
    struct Case {
        const char* what;
        bool manual;
        FakeStep reply;
        // Message and informative text of the expected alert; nullopt means the check must stay
        // silent.
        std::optional<std::pair<std::string, std::string>> alert;
        // Whether capability() is still filled after the check. "offer" and "current" keep it even
        // where the user sees the failure alert, because the reply itself passed; "paused" and
        // rejected replies leave it empty.
        bool capabilityKept;
    } cases[] = {
        {"offered: no framework to hand it to", true, FakeStep::replying(httpReply(200, prepareReply("offer"))),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckFailedText}, true},
        {"current", true, FakeStep::replying(httpReply(200, prepareReply("current"))),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckFailedText}, true},
        {"offered, in the background", false, FakeStep::replying(httpReply(200, prepareReply("offer"))), std::nullopt, true},
        {"paused", true, FakeStep::replying(httpReply(200, prepareReply("paused"))),
         std::pair<std::string, std::string>{texts::kCheckDone, texts::kCheckDoneText}, false},
        {"paused, in the background", false, FakeStep::replying(httpReply(200, prepareReply("paused"))), std::nullopt, false},
        {"63-character capability", true, FakeStep::replying(httpReply(200, prepareReply("offer", 63))),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckFailedText}, false},
        {"feed with a query", true,
         FakeStep::replying(httpReply(200, prepareReply("offer", 64, std::string(app::kUpdateFeedURL) + "?x=1"))),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckFailedText}, false},
        {"signature", true, FakeStep::replying(httpReply(400, R"({"error":"Подпись списка обновлений не подтверждена"})")),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckSignatureText}, false},
        // The reply's tests run in order: a decision counts only after the feed and the capability.
        {"paused, with a short capability", true, FakeStep::replying(httpReply(200, prepareReply("paused", 63))),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckFailedText}, false},
        {"a 200 without a feed that names a signature", true,
         FakeStep::replying(httpReply(200, R"({"decision":"offer","error":"bad SIGNATURE"})")),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckSignatureText}, false},
        {"no reply", true, FakeStep::unanswered(),
         std::pair<std::string, std::string>{texts::kCheckUnavailable, texts::kCheckFailedText}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts->shown.clear();
        transport->clear();
        // The manual flag travels in the query and not in the payload, so the reply is scripted
        // under the path with the matching flag.
        answer(std::string("POST /updates/prepare?manual=") + (c.manual ? "1" : "0"), {c.reply});
        app::AppUpdates u(transport, alerts, "120");
        EXPECT_TRUE(u.check(c.manual));
        EXPECT_FALSE(u.check(c.manual));  // one prepare at a time
        settle();
        EXPECT_FALSE(u.preparing());
        auto sent = transport->sent();
        // The refused second check() sent nothing of its own.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request.timeout, 25);
        EXPECT_EQ(sent[0].request.payload, "");
        EXPECT_EQ(u.capability().empty(), !c.capabilityKept);
        // Background checks report nothing, whatever the decision. The continue also keeps the
        // lines below from reading an empty optional.
        if (!c.alert) {
            EXPECT_TRUE(alerts->shown.empty());
            continue;
        }
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, c.alert->first);
        EXPECT_EQ(alerts->shown[0].informative, c.alert->second);
    }
}

TEST_F(Updates, SetAutomatic) {
    // Saved, on, with an update available: an automatic check follows.
    answer("POST /updates/preferences", 200, updateBody(121, true));
    // "paused" shows an alert in a manual check, so the empty alert list below also proves that
    // this follow-up runs as a background check.
    answer("POST /updates/prepare?manual=0", 200, prepareReply("paused"));
    app::AppUpdates u(transport, alerts, "120");
    u.setAutomatic(true);
    settle();
    EXPECT_TRUE(u.state().auto_update);
    auto sent = transport->sent();
    // The order matters: the preference is saved first, and the check goes out once the reply has
    // confirmed it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request.payload, R"({"auto_update":true})");
    EXPECT_EQ(sent[0].request.timeout, 3);
    EXPECT_EQ(sent[1].request.path, "/updates/prepare?manual=0");
    EXPECT_TRUE(alerts->shown.empty());

    // Off: no check. A failed save keeps the state and says so.
    transport->clear();
    answer("POST /updates/preferences", 200, updateBody(121, false));
    // The reply still names build 121, so an update remains available; the check is left out
    // because the preference is off.
    u.setAutomatic(false);
    settle();
    EXPECT_EQ(transport->sent().size(), 1u);
    EXPECT_FALSE(u.state().auto_update);
    // The state is off at this point. The 500 carries a body that says on, so a controller that
    // read it regardless of the status would flip the state; the other two bring no usable body at
    // all.
    for (auto step : {FakeStep::replying(httpReply(500, updateBody(121, true))), FakeStep::replying(httpReply(200, "{}")),
                      FakeStep::unanswered()}) {
        alerts->shown.clear();
        answer("POST /updates/preferences", {step});
        u.setAutomatic(true);
        settle();
        EXPECT_FALSE(u.state().auto_update);
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, texts::kPreferenceFailed);
        EXPECT_EQ(alerts->shown[0].informative, texts::kPreferenceFailedText);
    }
}

TEST_F(Updates, QuitQuestions) {
    // Nothing installs: quitting may go on at once, and the connection is stopped.
    app::AppUpdates u(transport, alerts, "120");
    // With no install under way the answer comes without asking the helper.
    EXPECT_TRUE(u.authorizeTermination());
    EXPECT_TRUE(transport->sent().empty());
    answer("POST /stop", 200, "ok");
    u.disconnectForTermination();
    auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.path, "/stop");
    EXPECT_EQ(sent[0].request.timeout, 5);
    // The request is blocking: it is already recorded here although settle() was not called.
    EXPECT_TRUE(sent[0].blocking);
    EXPECT_TRUE(sent[0].request.headers.empty());

    // While an update installs: the intent goes first, with the capability; the stop is left out.
    answer("POST /updates/prepare?manual=1", 200, prepareReply("offer"));
    // The check has to come before willInstall(): its reply supplies the capability that the
    // intent requests carry in their header.
    u.check(true);
    settle();
    app::framework::UpdateItem installed;
    // The version text becomes the number in the intent payload, {"build":121}.
    installed.version = "121";
    u.willInstall(installed);
    settle();
    // A running install refuses further checks.
    EXPECT_FALSE(u.check(true));
    // Removes the prepare request and the alert of the manual check, so the counts below cover the
    // quit steps alone.
    transport->clear();
    alerts->shown.clear();
    answer("POST /updates/intent", 200, "{}");
    EXPECT_TRUE(u.authorizeTermination());
    answer("POST /updates/intent", 409, R"({"error":"x"})");
    // A refused intent stops the quit and raises the one alert checked at the end; the accepted
    // intent before it raised none.
    EXPECT_FALSE(u.authorizeTermination());
    u.disconnectForTermination();
    sent = transport->sent();
    // Two intents and no /stop: disconnectForTermination() sends nothing during an install.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_EQ(s.request.path, "/updates/intent");
        EXPECT_EQ(s.request.payload, R"({"build":121})");
        EXPECT_EQ(s.request.timeout, 3);
        EXPECT_TRUE(s.blocking);
        EXPECT_EQ(s.request.headers, (app::HelperHeaders{{app::kUpdateSessionHeader, std::string(64, 'c')}}));
    }
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, texts::kUpdatePaused);
    EXPECT_EQ(alerts->shown[0].informative, texts::kUpdatePausedText);
}

TEST_F(Updates, ALateReplyAfterTheControllerIsGone) {
    answer("GET /updates/status", {FakeStep::replying(httpReply(200, updateBody(5))).after(milliseconds(200))});
    {
        app::AppUpdates u(transport, alerts, "1");
        // The controller is destroyed at the end of this scope while its reply is still about 200
        // ms away, so the callback has to cope with the object being gone.
        u.poll(true);
    }
    settle();
    // Gives anything still queued after the late reply a chance to run before the test ends.
    pumpFor(milliseconds(50));
    EXPECT_EQ(transport->sent().size(), 1u);
}

}  // namespace
}  // namespace velor::test
