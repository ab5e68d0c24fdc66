// The update controller with the update framework: the hand-over of a
// prepared check, the background rule and its pause on the manual clock, the
// preference, the framework's events as the reports they send, the abort
// mapping, and the required-update notification through the stand-in
// notification centre (and a held one for late answers).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "app/model/app_updates.h"
#include "common/clock.h"
#include "tests/model/model_fixture.h"
#include "tests/support/fake_update_framework.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;
namespace texts = app::texts;
namespace fw = app::framework;

// A full-length capability of 64 characters. The failed-prepare test sends one of 63 and expects
// the reply to count as a failure, so the length matters here, not the letter.
const std::string kCap(64, 'c');

// The defaults make a reply the controller accepts, so a test names just the field it wants to
// vary. The reply is built as JSON and not by hand, which keeps the quoting right for any
// argument.
std::string prepareReply(const std::string& decision, const std::string& capability = kCap,
                         const std::string& feed = app::kUpdateFeedURL) {
    return nlohmann::json{{"decision", decision}, {"capability", capability}, {"feed_url", feed}}.dump();
}

// A complete update status with these fields changed.
std::string stateBody(const nlohmann::json& changes) {
    // The fixture's body supplies the fields a test leaves out, and update() overwrites or adds
    // the given ones, so a case shows just what it depends on.
    auto j = nlohmann::json::parse(updateBody(0));
    if (changes.is_object()) j.update(changes);  // {} arrives as null: no change
    return j.dump();
}

// The text the fake framework records when the request headers are set. Expected call lists are
// compared as whole strings, so the equals sign and the closing semicolon have to match the fake's
// format exactly.
std::string headersCall(const std::string& capability) {
    return "headers " + std::string(app::kUpdateSessionHeader) + "=" + capability + ";";
}

// The controller reads the build number from version, which is text and may not be a number. The
// short version is the same for all items because the expected reports do not contain it.
fw::UpdateItem item(const std::string& version) {
    fw::UpdateItem i;
    i.version = version;
    i.shortVersion = "1.4.0";
    return i;
}

class UpdateController : public ModelTest {
protected:
    // Without a framework the controller gets an empty factory, and without a centre a null
    // pointer. The caller owns the result, so a test can destroy a controller early and then look
    // at what a late answer does.
    std::unique_ptr<app::AppUpdates> make(const std::string& ownBuild = "120", bool withFramework = true,
                                          std::shared_ptr<app::NotificationCenter> centre = nullptr) {
        return std::make_unique<app::AppUpdates>(transport, alerts, ownBuild, centre,
                                                 withFramework ? framework.factory() : fw::ControllerFactory{});
    }
    // The controller takes this status from a poll.
    void takeState(app::AppUpdates& u, const std::string& body) {
        // The reply has to be in place before the poll asks for it, and settle() lets the reply be
        // taken before the test looks at the state. A status may itself start a background check,
        // so a test expecting one also sets the prepare reply first.
        answer("GET /updates/status", 200, body);
        u.pollState();
        settle();
    }
    // The paths of the prepare requests in the order sent. The manual flag is part of the path as
    // a query, so the match is on the beginning of the path, and callers can tell a user's check
    // from a background one.
    std::vector<std::string> prepares() const {
        std::vector<std::string> out;
        for (const auto& s : transport->sent())
            if (s.request.path.rfind("/updates/prepare", 0) == 0) out.push_back(s.request.path);
        return out;
    }
    // The payloads are parsed so that tests compare fields and not key order. A payload that is
    // not JSON throws and fails the test.
    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> out;
        for (const auto& s : transport->sent("POST", "/updates/report")) out.push_back(nlohmann::json::parse(s.request.payload));
        return out;
    }

    // Shared by all controllers a test makes. Its recorded calls and its count of controllers made
    // pile up, so loops over cases reset it or clear the calls at the start of a round.
    FakeUpdateFramework framework;
};

// --- the hand-over ---

TEST_F(UpdateController, AnOfferedCheckMakesTheControllerOnceAndStartsTheRightCheck) {
    // The rows cross who asks with the automatic setting. A user's check stays "check as user"
    // even with automatic updates on, and a decision of "current" still reaches the framework. In
    // the background the setting chooses between looking for information and a real check.
    struct Case {
        const char* what;
        bool manual;
        bool autoUpdate;
        const char* decision;
        const char* check;
    } cases[] = {
        {"manual", true, false, "offer", "check as user"},
        {"manual, automatic on", true, true, "current", "check as user"},
        {"background, automatic off", false, false, "offer", "check information only"},
        {"background, automatic on", false, true, "offer", "check in background"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        framework.reset();
        transport->clear();
        auto u = make();
        takeState(*u, stateBody({{"auto_update", c.autoUpdate}}));
        std::string downloads = std::string("automatic downloads ") + (c.autoUpdate ? "on" : "off");

        // The flag travels as manual=1 or manual=0. The reply is set for that exact path, so a
        // controller sending the wrong flag would not get it.
        answer(std::string("POST /updates/prepare?manual=") + (c.manual ? "1" : "0"), 200, prepareReply(c.decision));
        ASSERT_TRUE(u->check(c.manual));
        settle();
        EXPECT_EQ(framework.made, 1);
        EXPECT_FALSE(framework.madeStarted);  // started by the controller, after the headers are set
        // The controller must register itself for the framework's events. The cast selects its
        // delegate base, which is the pointer the framework holds.
        EXPECT_EQ(framework.delegate, static_cast<fw::UpdaterDelegate*>(u.get()));
        EXPECT_NE(u->controller(), nullptr);
        EXPECT_EQ(u->capability(), kCap);
        // Two sequences in a row. Making the controller sets the headers, starts it, turns its own
        // automatic checks off and sets downloads. Then comes the part run for every prepared
        // check: headers, downloads, check. With the first row this gives seven calls ending in
        // "check as user".
        std::vector<std::string> want = {headersCall(kCap), "start", "automatic checks off", downloads,
                                         headersCall(kCap), downloads, c.check};
        EXPECT_EQ(framework.calls(), want);
        EXPECT_TRUE(alerts->shown.empty());

        // The next prepare keeps the controller and gives it the new capability.
        framework.clearCalls();
        const std::string next(64, 'd');
        // A different capability from the first makes a stale header visible in the recorded
        // calls.
        answer(std::string("POST /updates/prepare?manual=") + (c.manual ? "1" : "0"), 200, prepareReply("offer", next));
        ASSERT_TRUE(u->check(c.manual));
        settle();
        EXPECT_EQ(framework.made, 1);
        // Just the last three steps remain: no second start, and the headers are replaced before
        // the check so that it runs with the new capability.
        want = {headersCall(next), downloads, c.check};
        EXPECT_EQ(framework.calls(), want);
        EXPECT_EQ(u->capability(), next);
    }
}

// Separates two outcomes that both leave no controller. "paused" and "unsupported" are proper
// answers: the user gets the ordinary message and background checks stay allowed. A broken reply,
// no reply or no usable framework is a failure, with its own message and a pause.
TEST_F(UpdateController, NoControllerIsMadeBeforeAnOfferAndNoneWithoutAFramework) {
    struct Case {
        const char* what;
        bool withFramework;
        bool refuse;
        FakeStep reply;
        // Counts calls of the factory, not controllers obtained. The framework that cannot be made
        // is therefore 1 here although controller() stays null.
        int made;
        bool failureAlert;
    } cases[] = {
        {"paused", true, false, FakeStep::replying(httpReply(200, prepareReply("paused"))), 0, false},
        {"unsupported", true, false, FakeStep::replying(httpReply(200, prepareReply("unsupported"))), 0, false},
        {"no decision", true, false, FakeStep::replying(httpReply(200, R"({"capability":")" + kCap +
                                                                           R"(","feed_url":"http://127.0.0.1:40483/appcast.xml"})")),
         0, true},
        {"not JSON", true, false, FakeStep::replying(httpReply(200, "offer")), 0, true},
        {"no reply", true, false, FakeStep::unanswered(), 0, true},
        {"offered without a framework", false, false, FakeStep::replying(httpReply(200, prepareReply("offer"))), 0, true},
        {"a framework that cannot be made", true, true, FakeStep::replying(httpReply(200, prepareReply("offer"))), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        framework.reset();
        framework.refuse = c.refuse;
        alerts->shown.clear();
        answer("POST /updates/prepare?manual=1", {c.reply});
        auto u = make("120", c.withFramework);
        // check() returns true because the request was accepted. The outcome, good or bad, comes
        // later with the reply, so a failure shows as an alert and not as a false return.
        ASSERT_TRUE(u->check(true));
        settle();
        EXPECT_EQ(framework.made, c.made);
        EXPECT_EQ(u->controller(), nullptr);
        EXPECT_TRUE(framework.calls().empty());
        // A user's check ends in exactly one message here. The background cases further down
        // expect silence for the same failures.
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, c.failureAlert ? texts::kCheckUnavailable : texts::kCheckDone);
        // Only a failure holds background checks back.
        EXPECT_EQ(u->nextAutomaticCheck() != MonoTime::min(), c.failureAlert);
    }
}

// Two separate reasons to refuse: the framework says it cannot check, and an installation is under
// way. The first is tested for both kinds of check.
TEST_F(UpdateController, ACheckIsRefusedWhileTheFrameworkCannotCheckOrAnUpdateInstalls) {
    auto u = make();
    answer("POST /updates/prepare?manual=1", 200, prepareReply("offer"));
    // A completed first check makes the framework's controller, so there is one whose canCheck can
    // matter.
    ASSERT_TRUE(u->check(true));
    settle();
    transport->clear();
    framework.canCheck = false;
    EXPECT_FALSE(u->check(true));
    EXPECT_FALSE(u->check(false));
    // Allowed again before the installation begins, so the refusal below can come from the
    // installation alone.
    framework.canCheck = true;
    u->willInstall(item("121"));
    settle();
    // The report of the installation has gone out by now. Dropping it means the empty list below
    // speaks for the refused check.
    transport->clear();
    EXPECT_FALSE(u->check(true));
    EXPECT_TRUE(transport->sent().empty());
}

// --- the background rule ---

TEST_F(UpdateController, TheBackgroundRuleStartsOneCheckPerBuild) {
    // Time stands still unless a test moves it, so a repeated status is judged on its build and
    // not on elapsed seconds.
    ManualClock clock;
    ScopedClock use{clock};
    struct Case {
        const char* what;
        nlohmann::json state;
        bool starts;
    } cases[] = {
        {"due and available", {{"due", true}, {"target_build", 121}}, true},
        {"not due", {{"due", false}, {"target_build", 121}}, false},
        {"not newer than the own build", {{"due", true}, {"target_build", 120}}, false},
        {"paused", {{"due", true}, {"target_build", 121}, {"paused", true}}, false},
    };
    // Nothing here calls check(): taking the status is what starts it. The own build is 120, so
    // 121 starts a check and 120 does not, and a pause wins over a newer build.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport->clear();
        auto u = make();
        answer("POST /updates/prepare?manual=0", 200, prepareReply("offer"));
        takeState(*u, stateBody(c.state));
        EXPECT_EQ(prepares().size(), c.starts ? 1u : 0u);
        // The background target remembers the build a check was started for and is 0 when none
        // was. This memory keeps the repeated status below from asking again.
        EXPECT_EQ(u->backgroundTarget(), c.starts ? 121 : 0);
        // The same status again starts nothing new.
        takeState(*u, stateBody(c.state));
        EXPECT_EQ(prepares().size(), c.starts ? 1u : 0u);
    }

    // A newer build is checked again; a background "paused" answer keeps its build.
    transport->clear();
    auto u = make();
    answer("POST /updates/prepare?manual=0", 200, prepareReply("offer"));
    takeState(*u, stateBody({{"due", true}, {"target_build", 121}}));
    // The count runs over the whole sequence: 121 gives the first prepare, 122 the second, and the
    // repeated 122 adds none although its answer was "paused". A pause is an answer, so the build
    // counts as handled, unlike after a failure.
    answer("POST /updates/prepare?manual=0", 200, prepareReply("paused"));
    takeState(*u, stateBody({{"due", true}, {"target_build", 122}}));
    EXPECT_EQ(prepares().size(), 2u);
    EXPECT_EQ(u->backgroundTarget(), 122);
    takeState(*u, stateBody({{"due", true}, {"target_build", 122}}));
    EXPECT_EQ(prepares().size(), 2u);
    EXPECT_TRUE(alerts->shown.empty());
}

// A failed prepare must not use up the build: the target goes back to 0 and a time limit takes its
// place. Without the limit, each status that is still due would ask again.
TEST_F(UpdateController, AFailedPrepareHoldsBackgroundChecksForSixtySeconds) {
    ManualClock clock;
    ScopedClock use{clock};
    const std::string due = stateBody({{"due", true}, {"target_build", 121}});
    // Three ways to fail: an error status, a successful reply whose capability is one character
    // short, and no reply. They must lead to the same pause.
    for (auto failure : {FakeStep::replying(httpReply(503, R"({"error":"нет связи"})")),
                         FakeStep::replying(httpReply(200, prepareReply("offer", std::string(63, 'c')))),
                         FakeStep::unanswered()}) {
        transport->clear();
        auto u = make();
        answer("POST /updates/prepare?manual=0", {failure});
        takeState(*u, due);
        ASSERT_EQ(prepares().size(), 1u);
        EXPECT_EQ(u->backgroundTarget(), 0);
        // The manual clock has not moved since the failure, so the limit can be compared exactly.
        EXPECT_EQ(u->nextAutomaticCheck(), clock.steadyNow() + std::chrono::seconds(60));
        EXPECT_TRUE(alerts->shown.empty());  // silent in the background

        clock.advance(std::chrono::seconds(59));
        takeState(*u, due);
        EXPECT_EQ(prepares().size(), 1u);
        // 59 seconds were too early and 59 + 1 = 60 is enough, so the limit itself already allows
        // a check. The same status then succeeds and the build is remembered as 121.
        clock.advance(std::chrono::seconds(1));
        answer("POST /updates/prepare?manual=0", 200, prepareReply("offer"));
        takeState(*u, due);
        EXPECT_EQ(prepares().size(), 2u);
        EXPECT_EQ(u->backgroundTarget(), 121);
    }
}

// --- the preference ---

TEST_F(UpdateController, ThePreferenceReachesTheFrameworkAndMayStartACheck) {
    // One controller serves all rows, so each row starts from the preference the row before left
    // behind, and the last one leaves it off. The check made first gives the preference a
    // framework controller to reach.
    auto u = make();
    answer("POST /updates/prepare?manual=1", 200, prepareReply("offer"));
    u->check(true);
    settle();
    framework.clearCalls();
    transport->clear();

    struct Case {
        const char* what;
        bool on;
        nlohmann::json reply;
        // In the first row "automatic downloads on" appears twice: once when the saved preference
        // is passed on, and again when the check it started is handed over. The other rows have
        // just the first of these.
        std::vector<std::string> calls;
        bool checks;
    } cases[] = {
        {"on, available", true, {{"auto_update", true}, {"target_build", 121}},
         {"automatic downloads on", headersCall(kCap), "automatic downloads on", "check in background"}, true},
        {"on, paused", true, {{"auto_update", true}, {"target_build", 121}, {"paused", true}},
         {"automatic downloads on"}, false},
        {"on, nothing newer", true, {{"auto_update", true}, {"target_build", 120}}, {"automatic downloads on"}, false},
        {"off", false, {{"auto_update", false}, {"target_build", 121}}, {"automatic downloads off"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        framework.clearCalls();
        transport->clear();
        answer("POST /updates/preferences", 200, stateBody(c.reply));
        answer("POST /updates/prepare?manual=0", 200, prepareReply("offer"));
        u->setAutomatic(c.on);
        settle();
        EXPECT_EQ(u->state().auto_update, c.on);
        EXPECT_EQ(framework.calls(), c.calls);
        // A check needs the setting on, no pause and a build above 120. Even in the row that sends
        // a prepare the background target is 0 afterwards, so a later due status may still start a
        // check for build 121.
        EXPECT_EQ(prepares().size(), c.checks ? 1u : 0u);
        // A successful change lets the background rule run again for the build.
        EXPECT_EQ(u->backgroundTarget(), 0);
        EXPECT_TRUE(alerts->shown.empty());
    }

    // A failed save changes nothing and tells the user.
    framework.clearCalls();
    // The body claims the setting is on while the status is 500. The state is still off from the
    // last row, so a controller that took the body of a failed reply would show it below.
    answer("POST /updates/preferences", 500, stateBody({{"auto_update", true}}));
    u->setAutomatic(true);
    settle();
    EXPECT_FALSE(u->state().auto_update);
    EXPECT_TRUE(framework.calls().empty());
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, texts::kPreferenceFailed);
}

// --- the framework's events ---

TEST_F(UpdateController, TheFrameworksEventsAreReported) {
    using Event = std::function<void(app::AppUpdates&)>;
    // The events are called on the controller directly and need no framework. A null report means
    // that nothing may be sent.
    struct Case {
        const char* what;
        // The versions show how the build is read: "1234" and "+7" become 1234 and 7, while an
        // empty text and "1.2" become 0, since the whole text has to be a number. A build of 0 is
        // still reported.
        Event event;
        std::optional<nlohmann::json> report;
        bool installing;
        int64_t target;
    } cases[] = {
        {"will download", [](app::AppUpdates& u) { u.willDownload(item("1234"), {"http://127.0.0.1:40483/a", {}}); },
         nlohmann::json{{"phase", "downloading"}, {"target_build", 1234}, {"progress", 0}, {"failure_code", ""}}, false, 1234},
        {"did download", [](app::AppUpdates& u) { u.didDownload(item("+7")); },
         nlohmann::json{{"phase", "ready"}, {"target_build", 7}, {"progress", 100}, {"failure_code", ""}}, false, 7},
        {"an empty version", [](app::AppUpdates& u) { u.didDownload(item("")); },
         nlohmann::json{{"phase", "ready"}, {"target_build", 0}, {"progress", 100}, {"failure_code", ""}}, false, 0},
        {"a dotted version", [](app::AppUpdates& u) { u.willDownload(item("1.2"), {}); },
         nlohmann::json{{"phase", "downloading"}, {"target_build", 0}, {"progress", 0}, {"failure_code", ""}}, false, 0},
        {"will install", [](app::AppUpdates& u) { u.willInstall(item("55")); },
         nlohmann::json{{"phase", "installing"}, {"target_build", 55}, {"progress", 0}, {"failure_code", ""}}, true, 55},
        {"install on quit, automatic updates off",
         [](app::AppUpdates& u) { EXPECT_FALSE(u.installOnQuit(item("56"), [] { ADD_FAILURE() << "installed"; })); },
         std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport->clear();
        // A new controller for each event starts with automatic updates off and no target. That is
        // why the question about installing on quit is declined, with its callback never run.
        auto u = make();
        c.event(*u);
        settle();
        auto sent = transport->sent("POST", "/updates/report");
        ASSERT_EQ(sent.size(), c.report ? 1u : 0u);
        if (c.report) {
            EXPECT_EQ(nlohmann::json::parse(sent[0].request.payload), *c.report);
            // A report is sent with a short time limit and without blocking, so an unresponsive
            // helper does not hold up the framework's callback. The intent of the quit questions
            // blocks instead.
            EXPECT_EQ(sent[0].request.timeout, 3);
            EXPECT_FALSE(sent[0].blocking);
            EXPECT_TRUE(sent[0].request.headers.empty());
        }
        EXPECT_EQ(u->installing(), c.installing);
        EXPECT_EQ(u->targetBuild(), c.target);
        // None of these events may record an intent to install. That belongs to the quit questions
        // when they are accepted.
        EXPECT_TRUE(transport->sent("POST", "/updates/intent").empty());
    }
    // The address is known before any prepare, so it does not depend on a reply's feed_url.
    EXPECT_EQ(make()->feedAddress(), "http://127.0.0.1:40483/appcast.xml");
}

TEST_F(UpdateController, AnAbortIsReportedByItsCode) {
    // The code counts within the framework's own domain. 1001 is ignored there but is an
    // installation failure under "posix", and 2001 changes from network to installation in the
    // same way. An unlisted code such as 7 also falls back to installation.
    struct Case {
        std::string domain;
        int64_t code;
        std::optional<std::pair<std::string, std::string>> report;  // phase, failure code
    } cases[] = {
        {fw::kErrorDomain, 1001, std::nullopt},
        {fw::kErrorDomain, 4001, std::pair<std::string, std::string>{"permission_required", ""}},
        {fw::kErrorDomain, 4007, std::pair<std::string, std::string>{"permission_required", ""}},
        {fw::kErrorDomain, 4008, std::pair<std::string, std::string>{"permission_required", ""}},
        {fw::kErrorDomain, 4012, std::pair<std::string, std::string>{"permission_required", ""}},
        {fw::kErrorDomain, 3001, std::pair<std::string, std::string>{"failed", "signature"}},
        {fw::kErrorDomain, 3002, std::pair<std::string, std::string>{"failed", "signature"}},
        {fw::kErrorDomain, 1002, std::pair<std::string, std::string>{"failed", "network"}},
        {fw::kErrorDomain, 2001, std::pair<std::string, std::string>{"failed", "network"}},
        {fw::kErrorDomain, 4005, std::pair<std::string, std::string>{"failed", "installation"}},
        {fw::kErrorDomain, 4002, std::pair<std::string, std::string>{"failed", "installation"}},
        {fw::kErrorDomain, 7, std::pair<std::string, std::string>{"failed", "installation"}},
        {"posix", 1001, std::pair<std::string, std::string>{"failed", "installation"}},
        {"posix", 2001, std::pair<std::string, std::string>{"failed", "installation"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
        auto u = make();
        // Puts the controller into an installation of build 300, so that an abort has something to
        // undo. The report this sends is then cleared away.
        u->willInstall(item("300"));
        settle();
        transport->clear();
        u->aborted({c.domain, c.code, "x"});
        settle();
        auto sent = reports();
        if (!c.report) {
            // Nothing to install: nothing reported, nothing changed.
            EXPECT_TRUE(sent.empty());
            // An ignored abort leaves the installation running, so the flag and the target must
            // both survive it.
            EXPECT_TRUE(u->installing());
            EXPECT_EQ(u->targetBuild(), 300);
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        // The report still names build 300 although the target reads 0 afterwards, so the report
        // has to be put together before the target is cleared.
        nlohmann::json want = {{"phase", c.report->first}, {"target_build", 300}, {"progress", 0},
                               {"failure_code", c.report->second}};
        EXPECT_EQ(sent[0], want);
        EXPECT_FALSE(u->installing());
        EXPECT_EQ(u->targetBuild(), 0);
        // A check may start again.
        EXPECT_TRUE(u->check(false));
        settle();
    }
}

// Both questions save the intent to install first and run the framework's callback only if that
// succeeded. A refused intent still counts as answered, with an alert in place of the callback.
TEST_F(UpdateController, TheQuitQuestionsWaitForTheIntent) {
    struct Case {
        const char* what;
        bool postpone;  // else install on quit, with automatic updates on
        bool intentKept;
    } cases[] = {
        {"postpone, intent kept", true, true},
        {"postpone, intent refused", true, false},
        {"install on quit, intent kept", false, true},
        {"install on quit, intent refused", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport->clear();
        alerts->shown.clear();
        auto u = make();
        // Needed for the install-on-quit rows, because with automatic updates off that question is
        // declined. The prepare that follows supplies the capability the intent sends as its
        // header.
        takeState(*u, stateBody({{"auto_update", true}}));
        answer("POST /updates/prepare?manual=1", 200, prepareReply("offer"));
        u->check(true);
        settle();
        transport->clear();
        answer("POST /updates/intent", c.intentKept ? 200 : 503, "{}");
        int ran = 0;
        // The callback has run, or been withheld, by the time the question returns, which is why
        // ran is checked without settling first. This works because the intent is a blocking
        // request.
        bool postponedOrTaken = c.postpone ? u->postponeRelaunch(item("130"), [&] { ++ran; })
                                           : u->installOnQuit(item("130"), [&] { ++ran; });
        // True even when the intent was refused. The controller has taken the question over, and
        // the installation stays marked as under way with its target kept.
        EXPECT_TRUE(postponedOrTaken);
        EXPECT_EQ(ran, c.intentKept ? 1 : 0);
        EXPECT_TRUE(u->installing());
        EXPECT_EQ(u->targetBuild(), 130);
        auto intents = transport->sent("POST", "/updates/intent");
        ASSERT_EQ(intents.size(), 1u);
        EXPECT_TRUE(intents[0].blocking);
        EXPECT_EQ(intents[0].request.payload, R"({"build":130})");
        EXPECT_EQ(intents[0].request.headers, (app::HelperHeaders{{app::kUpdateSessionHeader, kCap}}));
        // Reports are not blocking, so they have to be let through before they are counted.
        settle();
        // Only the install-on-quit question reports the installation.
        EXPECT_EQ(reports().size(), c.postpone ? 0u : 1u);
        if (c.intentKept) {
            EXPECT_TRUE(alerts->shown.empty());
        } else {
            ASSERT_EQ(alerts->shown.size(), 1u);
            EXPECT_EQ(alerts->shown[0].message, texts::kUpdatePaused);
            EXPECT_EQ(alerts->shown[0].informative, texts::kUpdatePausedText);
        }
        // The quit that follows sends the intent again and keeps the connection.
        transport->clear();
        // Quitting is authorised only when the intent can be saved, and it is asked for afresh,
        // not remembered from the question above. The count of one covers this second request,
        // since the transport was cleared.
        EXPECT_EQ(u->authorizeTermination(), c.intentKept);
        u->disconnectForTermination();
        EXPECT_EQ(transport->sent("POST", "/updates/intent").size(), 1u);
        // A normal stop request would end the helper, so none may go out while an installation is
        // pending, even after a refused intent.
        EXPECT_TRUE(transport->sent("POST", "/stop").empty());
        framework.clearCalls();
        u->applicationWillTerminate();
        EXPECT_EQ(framework.calls(), std::vector<std::string>{"will terminate"});
    }
}

// --- the required-update notification ---

class UpdateNotifications : public UpdateController {
protected:
    app::SimNotificationRecord record() {
        // A record that cannot be read fails the test but gives an empty record, so conditions
        // polled through here do not dereference an error.
        auto r = app::SimNotificationCenter::read(notificationsPath);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : app::SimNotificationRecord{};
    }
    // Waits until the centre has answered the authorization requests asked so far.
    bool settled(int64_t authorizations) {
        // The count is a running total in the record, so callers pass the total they expect and
        // not the increase. Once it is reached, the comma expression pumps another 50 ms for the
        // answer to reach the controller and yields true.
        return pumpUntil([&] { return record().authorizationRequests >= authorizations; }) &&
               (pumpFor(milliseconds(50)), true);
    }
    // The extra fields are merged last, so they can override the first three as well as add to
    // them.
    static std::string required(int64_t build, const std::string& version = "1.2", const nlohmann::json& more = {}) {
        nlohmann::json j = {{"required", true}, {"target_build", build}, {"version", version}};
        if (more.is_object()) j.update(more);
        return stateBody(j);
    }
};

// No status is taken here: making the controller is enough to register the category. The action's
// identifier is the one a response brings back when the user presses the button.
TEST_F(UpdateNotifications, TheCategoryIsRegisteredAtStart) {
    auto u = make("10", true, notifications);
    auto r = record();
    ASSERT_EQ(r.categories.size(), 1u);
    EXPECT_EQ(r.categories[0].identifier, "velor-update");
    ASSERT_EQ(r.categories[0].actions.size(), 1u);
    EXPECT_EQ(r.categories[0].actions[0], (app::NotificationAction{"velor-update-install", "Обновить", true}));
    EXPECT_TRUE(r.categories[0].intentIdentifiers.empty());
    EXPECT_EQ(r.categories[0].options, 0u);
}

TEST_F(UpdateNotifications, OneNotificationPerRequiredBuild) {
    auto u = make("10", true, notifications);
    takeState(*u, required(12));
    // Posting waits for the authorization, so the request comes first and the delivery follows.
    ASSERT_TRUE(settled(1));
    ASSERT_TRUE(pumpUntil([&] { return record().delivered.size() == 1; }));
    auto r = record();
    const auto& posted = r.delivered[0].request;
    EXPECT_EQ(posted.identifier, "velor-required-update");
    EXPECT_EQ(posted.category, "velor-update");
    EXPECT_EQ(posted.title, "Требуется обновление Велора");
    EXPECT_EQ(posted.body, "Версия 1.2. Откройте Велор и нажмите «Обновить».");
    EXPECT_TRUE(posted.defaultSound);
    // Shown while the application is active, as a banner with its sound.
    ASSERT_TRUE(pumpUntil([&] { return record().delivered.at(0).presented != 0; }));
    EXPECT_EQ(record().delivered[0].presented, app::notify::kBanner | app::notify::kSound);

    // The same status every second posts nothing new and asks nothing.
    takeState(*u, required(12));
    takeState(*u, required(12));
    // Nothing should happen here, so there is no condition to wait for. The fixed wait gives a
    // wrongly posted notification time to show up.
    pumpFor(milliseconds(100));
    EXPECT_EQ(record().added, 1);
    EXPECT_EQ(record().authorizationRequests, 1);

    // A new required build replaces the notification.
    takeState(*u, required(13, "1.3"));
    // The total is now 2 because a new build asks for authorization again, while repeating build
    // 12 did not.
    ASSERT_TRUE(settled(2));
    ASSERT_TRUE(pumpUntil([&] { return record().added == 2; }));
    r = record();
    // Two were added but one is left, since both carry the same identifier and the later one takes
    // the earlier one's place.
    ASSERT_EQ(r.delivered.size(), 1u);
    EXPECT_EQ(r.delivered[0].request.body, "Версия 1.3. Откройте Велор и нажмите «Обновить».");
}

// Each row first gets a notification for build 12 and then a status that no longer wants it.
// "installed" offers build 10, which is the own build and so not newer, although the status still
// says required.
TEST_F(UpdateNotifications, TheNotificationIsWithdrawnWhenNoLongerWanted) {
    struct Case {
        const char* what;
        std::string state;
    } cases[] = {
        {"paused", required(12, "1.2", {{"paused", true}})},
        {"no longer required", stateBody({{"target_build", 12}})},
        {"installed", required(10)},
        {"nothing offered", stateBody({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto centre = std::make_shared<app::SimNotificationCenter>(notificationsPath);
        auto u = make("10", true, centre);
        // The rows share one record on disk, so the total from earlier rows is the starting point
        // and a row expects exactly one more. Withdrawing must not ask again.
        int64_t asked = record().authorizationRequests;
        takeState(*u, required(12));
        ASSERT_TRUE(settled(asked + 1));
        ASSERT_TRUE(pumpUntil([&] { return record().delivered.size() == 1; }));
        takeState(*u, c.state);
        pumpFor(milliseconds(100));
        EXPECT_TRUE(record().delivered.empty());
        EXPECT_EQ(record().authorizationRequests, asked + 1);
    }
}

TEST_F(UpdateNotifications, ADeniedAuthorizationPostsNothing) {
    // The refusal has to be in the record before the controller asks.
    ASSERT_TRUE(app::SimNotificationCenter::setGrant(notificationsPath, false));
    auto u = make("10", true, notifications);
    takeState(*u, required(12));
    ASSERT_TRUE(settled(1));
    pumpFor(milliseconds(100));
    // The total of notifications posted, so one that was posted and quickly removed would be
    // noticed too.
    EXPECT_EQ(record().added, 0);
    // Not asked again for the same build.
    takeState(*u, required(12));
    pumpFor(milliseconds(100));
    EXPECT_EQ(record().authorizationRequests, 1);
    EXPECT_TRUE(u->available());  // the banner still shows it
}

TEST_F(UpdateNotifications, ALeftoverNotificationIsRemovedAtTheFirstStatus) {
    for (bool stillRequired : {false, true}) {
        SCOPED_TRACE(stillRequired);
        {
            // An earlier run posted one.
            auto earlier = make("10", true, notifications);
            // The controller goes at the end of this block, but the notification stays in the
            // record, as it would after the application has quit.
            takeState(*earlier, required(12));
            ASSERT_TRUE(pumpUntil([&] { return record().delivered.size() == 1; }));
        }
        int64_t added = record().added;
        auto u = make("10", true, notifications);
        // A new controller starts at -1, before any status. Its first status must deal with the
        // leftover even when that status wants no notification.
        EXPECT_EQ(u->updateNotification().target, -1);
        takeState(*u, stillRequired ? required(12) : stateBody({}));
        if (stillRequired) {
            // Still required means posted once more, so the total rises by one while a single
            // notification is left showing.
            ASSERT_TRUE(pumpUntil([&] { return record().added == added + 1; }));
            EXPECT_EQ(record().delivered.size(), 1u);
        } else {
            pumpFor(milliseconds(100));
            EXPECT_TRUE(record().delivered.empty());
            EXPECT_EQ(record().added, added);
        }
        u.reset();
        // Start the next round clean.
        auto clean = make("10", true, notifications);
        // A status that wants nothing clears the notification just posted, so the second round
        // does not begin with two causes for one.
        takeState(*clean, stateBody({}));
    }
}

// A centre whose authorization answers wait for the test, which gives them
// from a thread of its own.
class HeldCentre : public app::NotificationCenter {
public:
    void setDelegate(app::NotificationDelegate*) override {}
    void setCategories(std::vector<app::NotificationCategory>) override {}
    void requestAuthorization(unsigned, std::function<void(bool)> answered) override {
        // The test's own thread and the answering thread both reach these lists, so they are
        // guarded by the mutex.
        std::lock_guard lk(mu);
        waiting.push_back(std::move(answered));
    }
    void add(const app::NotificationRequest& r) override {
        std::lock_guard lk(mu);
        added.push_back(r);
    }
    void removePending(const std::vector<std::string>&) override {}
    void removeDelivered(const std::vector<std::string>&) override {
        std::lock_guard lk(mu);
        ++removals;
    }
    // Gives the answer for the request at position i, counted from 0 in the order asked. If the
    // controller never asked, at() throws and the test fails.
    void answer(size_t i, bool granted) {
        std::function<void(bool)> f;
        {
            std::lock_guard lk(mu);
            // Copied out so that the callback runs without the lock. It may lead to add(), which
            // takes the same non-recursive mutex and would otherwise wait for itself.
            f = waiting.at(i);
        }
        // Joining means the callback has returned before answer() does, so capturing by reference
        // is fine. Work it handed to the test's loop still needs pumping.
        std::thread([&] { f(granted); }).join();
    }
    std::mutex mu;
    std::vector<std::function<void(bool)>> waiting;
    std::vector<app::NotificationRequest> added;
    int removals = 0;
};

// Each status that wants a notification for another build asks anew, and the answers are held
// until the states have been taken. In "back to an earlier build" the first answer is for 12 and
// 12 is wanted again, but it belongs to an outdated request and posts nothing.
TEST_F(UpdateNotifications, ALateAuthorizationAnswerPostsOnlyForTheCurrentBuildAndState) {
    struct Case {
        const char* what;
        std::vector<std::string> states;  // taken in order, each asking when it wants a notification
        // With 12 then 13, position 0 is the request for 12 and position 1 the one for 13. A
        // changed version for the same build asks no second time, so position 0 is still current
        // there.
        size_t answered;                  // the authorization answered, after all states
        bool posts;
    } cases[] = {
        {"current", {required(12)}, 0, true},
        {"an older build", {required(12), required(13)}, 0, false},
        {"the newer build", {required(12), required(13)}, 1, true},
        {"back to an earlier build", {required(12), stateBody({}), required(12)}, 0, false},
        {"no longer wanted", {required(12), stateBody({{"target_build", 12}})}, 0, false},
        {"the version changed", {required(12, "1.2"), required(12, "1.2.1")}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto centre = std::make_shared<HeldCentre>();
        auto u = make("10", true, centre);
        for (const auto& s : c.states) takeState(*u, s);
        centre->answer(c.answered, true);
        // The answer arrived on another thread. Pumping lets the controller act on it here before
        // the list is read.
        pumpFor(milliseconds(50));
        ASSERT_EQ(centre->added.size(), c.posts ? 1u : 0u);
        // The body is built from the state at the time of posting.
        if (c.posts) {
            EXPECT_EQ(centre->added[0].body,
                      "Версия " + u->state().version + ". Откройте Велор и нажмите «Обновить».");
        }
    }

    // An answer after the controller is gone does nothing.
    auto centre = std::make_shared<HeldCentre>();
    auto u = make("10", true, centre);
    takeState(*u, required(12));
    // The centre still holds the callback after this, so the callback must not reach into the
    // destroyed controller.
    u.reset();
    centre->answer(0, true);
    pumpFor(milliseconds(50));
    EXPECT_TRUE(centre->added.empty());
}

// The action button and a plain click act alike. They bring the window forward, fetch a fresh
// status and start the user's check from it. A dismissal or another category does nothing further.
TEST_F(UpdateNotifications, TheUsersAnswer) {
    struct Case {
        const char* what;
        app::NotificationResponse response;
        bool acts;
    } cases[] = {
        {"the action", {"velor-required-update", "velor-update", "velor-update-install"}, true},
        {"a click", {"velor-required-update", "velor-update", app::notify::kDefaultAction}, true},
        {"dismissed", {"velor-required-update", "velor-update", app::notify::kDismissAction}, false},
        {"another category", {"other", "other-category", app::notify::kDefaultAction}, false},
    };
    // The record keeps its total across the rows, so each row waits for one more. Ignored
    // responses have to be completed too, or this wait would fail.
    int64_t completed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        framework.reset();
        auto u = make("10", true, notifications);
        int presented = 0;
        u->presentUpdate = [&] { ++presented; };
        // Prepared once, so the framework exists.
        answer("POST /updates/prepare?manual=1", 200, prepareReply("offer"));
        u->check(true);
        settle();
        framework.clearCalls();
        transport->clear();

        // Build 12 against the own build 10, so the status fetched after the click has an update
        // to check for.
        answer("GET /updates/status", 200, required(12));
        ASSERT_TRUE(app::SimNotificationCenter::respond(notificationsPath, c.response));
        ASSERT_TRUE(pumpUntil([&] { return record().completed == completed + 1; }));
        ++completed;
        pumpFor(milliseconds(50));
        settle();
        // The window is presented once for an answer that acts, and the status is likewise fetched
        // once.
        EXPECT_EQ(presented, c.acts ? 1 : 0);
        EXPECT_EQ(transport->sent("GET", "/updates/status").size(), c.acts ? 1u : 0u);
        // The status that follows starts the user's check.
        EXPECT_EQ(prepares(), c.acts ? std::vector<std::string>{"/updates/prepare?manual=1"} : std::vector<std::string>{});
        if (c.acts) {
            ASSERT_FALSE(framework.calls().empty());
            EXPECT_EQ(framework.calls().back(), "check as user");
            // The request is used up by the check, so a later status does not start another one.
            EXPECT_FALSE(u->notificationUpdateRequested());
        }
    }
}

TEST_F(UpdateNotifications, AClickWhileAStatusIsInFlightWaitsForItsReply) {
    struct Case {
        const char* what;
        std::string state;
        bool checks;
    } cases[] = {
        {"available", required(12), true},
        {"paused", required(12, "1.2", {{"paused", true}}), false},
        {"nothing newer", stateBody({{"target_build", 10}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport->clear();
        // No framework is needed, because the prepare is answered with "paused" and the test looks
        // just at whether it was sent.
        auto u = make("10", false, notifications);
        u->presentUpdate = [] {};
        // The delay keeps the poll in flight long enough for the click to arrive before its reply.
        answer("GET /updates/status", {FakeStep::replying(httpReply(200, c.state)).after(milliseconds(1500))});
        answer("POST /updates/prepare?manual=1", 200, prepareReply("paused"));
        u->pollState();
        ASSERT_TRUE(app::SimNotificationCenter::respond(notificationsPath, {"velor-required-update", "velor-update",
                                                                             app::notify::kDefaultAction}));
        ASSERT_TRUE(pumpUntil([&] { return u->notificationUpdateRequested(); }));
        // Shows that the click really came during the poll and was put aside, not handled at once.
        EXPECT_TRUE(u->polling());
        settle();
        // The click waits for the poll already running and sends no second one.
        EXPECT_EQ(transport->sent("GET", "/updates/status").size(), 1u);
        // Cleared whatever the reply said. After a pause, or when nothing is newer, the click is
        // dropped and does not start a check at some later status.
        EXPECT_FALSE(u->notificationUpdateRequested());
        EXPECT_EQ(prepares().size(), c.checks ? 1u : 0u);
    }
}

}  // namespace
}  // namespace velor::test
