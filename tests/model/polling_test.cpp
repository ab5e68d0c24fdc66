// The status and account polls, and a user helper that answers badly or not
// at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/model/app_updates.h"
#include "app/model/core_rules.h"
#include "tests/model/model_fixture.h"

namespace velor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Polling : public ModelTest {
protected:
    // Launches the model (no helper file in the bundle) and waits for n status polls to go out.
    void launchAndWait(size_t statusPolls) {
        core().launch();
        EXPECT_TRUE(pumpUntil([&] { return transport->sent("GET", "/status").size() >= statusPolls; }));
    }
};

// Runs one model per reply and checks that a status is applied only for code 200 with a body that
// decodes. A rejected reply has to leave three marks: running stays false, the helper check stays
// open and no update poll goes out.
TEST_F(Polling, StatusNeedsA200ThatDecodes) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        bool applied;
    } cases[] = {
        {"200", 200, statusBody(true, true, false, R"({"message": "<b>нет сети</b>"})"), true},
        {"500 with a good body", 500, statusBody(true, true), false},
        {"204", 204, "", false},
        {"wrong type", 200, R"({"running": "yes"})", false},
        {"not JSON", 200, "ok", false},
        {"too deep", 200, std::string(100, '[') + std::string(100, ']'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the mark that ends the helper check by time far out of reach, so an applied status
        // is the one thing that can end it here.
        ports.delays.helperCheck = std::chrono::minutes(5);
        answer("GET /status", c.status, c.body);
        answer("GET /updates/status", 200, updateBody(7));
        app::Core model(ports);
        model.launch();
        // The result is not checked: three polls give a bad reply several chances to be applied by
        // mistake, and the expectations below decide.
        pumpUntil([&] { return transport->sent("GET", "/status").size() >= 3; });
        model.shutdown();
        // Shutting down stops new polls, and settling then lands the replies still under way, so
        // the state compared below no longer changes.
        settle();
        EXPECT_EQ(model.status().running, c.applied);
        EXPECT_EQ(model.helperChecking(), !c.applied);
        // The update controller polls after each applied status only.
        EXPECT_EQ(transport->sent("GET", "/updates/status").empty(), !c.applied);
        if (c.applied) {
            EXPECT_EQ(model.status().message, "<b>нет сети</b>");
            EXPECT_EQ(model.updates().state().target_build, 7);
            EXPECT_EQ(transport->sent("GET", "/updates/status")[0].request.timeout, 2);
        }
        // The transport outlives the model, so its log is emptied or this case's update polls
        // would count in the next.
        transport->clear();
    }
}

// Either a present or an outdated service ends the check; a status that reports neither leaves it
// open until the time mark.
TEST_F(Polling, HelperCheckingSettles) {
    struct Case {
        const char* what;
        bool helper, outdated, settles;
    } cases[] = {
        {"service there", true, false, true},
        {"service outdated", false, true, true},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ports.delays.helperCheck = std::chrono::minutes(5);
        answer("GET /status", 200, statusBody(false, c.helper, c.outdated));
        app::Core model(ports);
        model.launch();
        // The values of the last case may match a model that has heard nothing yet, so at least
        // two polls must have gone out as well.
        pumpUntil([&] { return model.status().helper == c.helper && model.status().helper_outdated == c.outdated &&
                               transport->sent("GET", "/status").size() >= 2; });
        model.shutdown();
        settle();
        EXPECT_EQ(model.helperChecking(), !c.settles);
    }
    // And the mark after launch clears it whatever happened.
    ports.delays.helperCheck = milliseconds(200);
    // The route still answers with the last case's status, which reports neither and does not end
    // the check, so here the 200 ms mark has to.
    app::Core model(ports);
    model.launch();
    EXPECT_TRUE(model.helperChecking());
    EXPECT_TRUE(pumpUntil([&] { return !model.helperChecking(); }, seconds(5)));
    model.shutdown();
}

// Unlike a status, an account is judged by its body alone: a 400 with a whole account is applied,
// while a 200 without a device_id is not.
TEST_F(Polling, AccountBodyCountsWhateverTheStatusCode) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string deviceId;  // "" : not applied
    } cases[] = {
        {"200", 200, accountBody("d-200"), "d-200"},
        {"400 with a whole account", 400, accountBody("d-400"), "d-400"},
        {"without ends_at and revision", 200, accountBody("d-x", R"({"ends_at": null})"), "d-x"},
        {"error object only", 400, R"({"error": "нет входа"})", ""},
        {"without device_id", 200, [] {
             // Erased and not set to null, since the extra argument of accountBody can overwrite a
             // key but not remove it.
             auto j = nlohmann::json::parse(accountBody("gone"));
             j.erase("device_id");
             return j.dump();
         }(), ""},
        {"the 404 of a helper without the route", 404, "404 page not found\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer("GET /account/status", c.status, c.body);
        app::Core model(ports);
        int changes = 0;
        QObject::connect(&model, &app::Core::changed, [&] { ++changes; });
        // The model is not launched, so this sends the single account poll of the case and the
        // count of changes below can be exact.
        model.refreshAccount();
        settle();
        EXPECT_EQ(model.account().device_id, c.deviceId);
        EXPECT_EQ(changes, c.deviceId.empty() ? 0 : 1);
        if (std::string(c.what) == "without ends_at and revision") {
            // The null reads as no value, and the rest of the account is applied all the same.
            EXPECT_FALSE(model.account().ends_at);
        }
    }
    // The log is not cleared between cases, so the first entry is the first case's poll.
    auto sent = transport->sent("GET", "/account/status");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].request.timeout, 5);
}

TEST_F(Polling, AccountThenStatusEachTickAndALateOlderReplyNeverLands) {
    // The first status reply is slow, the later ones quick: the older one ends last.
    answer("GET /status", {FakeStep::replying(httpReply(200, statusBody(true, false, false, R"({"message": "old"})")))
                               .after(milliseconds(900)),
                           FakeStep::replying(httpReply(200, statusBody(true, false, false, R"({"message": "new"})")))});
    // The second poll goes out 300 ms after the first and is answered at once, some 600 ms before
    // the first one's reply at 900 ms. The sixth goes out about 1500 ms after the first, when the
    // slow reply has long ended.
    ports.delays.statusInterval = milliseconds(300);
    std::vector<std::string> seen;
    QObject::connect(&core(), &app::Core::changed, [&] {
        // Account changes raise the same signal, so a message is noted only when it differs from
        // the last one.
        if (seen.empty() || seen.back() != core().status().message) seen.push_back(core().status().message);
    });
    core().launch();
    // Until well after the slow reply has ended.
    ASSERT_TRUE(pumpUntil([&] { return transport->sent("GET", "/status").size() >= 6; }));
    core().shutdown();
    settle();
    // Both checks are needed: without this one, a model that applied no status at all would pass
    // the next.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "new"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "old"), seen.end()) << "the slow reply's request was sent first";
    std::vector<SentRequest> sent;
    // Update polls follow applied statuses and not the tick, so they are taken out before the
    // order is compared.
    for (auto& r : transport->sent())
        if (r.request.path != "/updates/status") sent.push_back(r);
    ASSERT_GE(sent.size(), 4u);
    // Goes through the log in pairs, account then status. A last request without its partner is
    // left out, as the shutdown may have come between the two.
    for (size_t i = 0; i + 1 < sent.size(); i += 2) {
        EXPECT_EQ(sent[i].request.path, "/account/status");
        EXPECT_EQ(sent[i + 1].request.path, "/status");
        EXPECT_EQ(sent[i + 1].request.timeout, 5);
    }
}

// Holds every exchange until the test ends it, with the reply and in the
// order the test chooses; each ends on a thread of its own, as the socket's do.
class HeldTransport : public app::Transport {
public:
    void send(app::HelperRequest r, app::HelperDone done) override {
        // Senders and the test both reach the list, so each access takes the lock. The callback is
        // kept and not called here.
        std::lock_guard lk(mu_);
        held_.push_back({std::move(r), std::move(done)});
    }
    // Blocking requests are not held: they return at once, as if there had been no reply.
    std::optional<app::HelperReply> roundTrip(const app::HelperRequest&) override { return std::nullopt; }
    // The positions (in the order sent) of the requests to this target.
    std::vector<size_t> sentTo(const std::string& method, const std::string& path) {
        std::lock_guard lk(mu_);
        std::vector<size_t> out;
        for (size_t i = 0; i < held_.size(); ++i)
            if (held_[i].request.method == method && held_[i].request.path == path) out.push_back(i);
        return out;
    }
    app::HelperRequest request(size_t i) {
        std::lock_guard lk(mu_);
        // Returns a copy, because a later send may move the list's elements. A position out of
        // range throws.
        return held_.at(i).request;
    }
    // Ends the exchange at position i, once.
    void end(size_t i, std::optional<app::HelperReply> reply) {
        // The callback is taken out under the lock but run after it is released, since it may send
        // again and send() takes the same lock.
        app::HelperDone done;
        {
            std::lock_guard lk(mu_);
            ASSERT_LT(i, held_.size());
            ASSERT_TRUE(held_[i].done) << "ended twice: " << i;
            done = std::move(held_[i].done);
            // A moved-from std::function has no defined content, so it is emptied explicitly; that
            // is what lets the check above catch a second end.
            held_[i].done = nullptr;
        }
        // Joining means the callback has returned when end() does. What it posted to the main
        // thread is still waiting and runs when the test processes events.
        std::thread([&] { done(std::move(reply)); }).join();
    }

private:
    struct Exchange {
        app::HelperRequest request;
        app::HelperDone done;
    };
    std::mutex mu_;
    // Ended exchanges stay in the list, so a position remains valid for the whole test.
    std::vector<Exchange> held_;
};

// A reply is dropped once the reply to a later request has been applied. With the middle one
// first, d1 is applied, d0 is older and dropped, and d2 is newer and applied, which publishes d1
// and then d2.
TEST_F(Polling, AnAccountReplyCountsOnlyWhenNoLaterRequestsReplyHasLanded) {
    struct End {
        size_t poll;    // of the three, in the order sent
        bool answered;  // else no reply at all
    };
    struct Case {
        const char* what;
        std::vector<End> ends;
        std::vector<std::string> applied;  // device ids, in the order they were published
    } cases[] = {
        {"in order", {{0, true}, {1, true}, {2, true}}, {"d0", "d1", "d2"}},
        {"the newest first", {{2, true}, {1, true}, {0, true}}, {"d2"}},
        {"the middle first", {{1, true}, {0, true}, {2, true}}, {"d1", "d2"}},
        {"the newest before the middle", {{0, true}, {2, true}, {1, true}}, {"d0", "d2"}},
        // A request that got no reply applied nothing: an older one still may.
        {"the newest unanswered", {{2, false}, {1, true}, {0, true}}, {"d1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = std::make_shared<HeldTransport>();
        ports.transport = held;
        app::Core model(ports);
        std::vector<std::string> applied;
        // Notes the device id at each change, so a dropped reply that still raised the signal
        // would show as an extra entry.
        QObject::connect(&model, &app::Core::changed, [&] { applied.push_back(model.account().device_id); });
        // All three are sent before any is answered, so the case alone decides the order in which
        // they end.
        for (int i = 0; i < 3; ++i) model.refreshAccount();
        auto polls = held->sentTo("GET", "/account/status");
        ASSERT_EQ(polls.size(), 3u);
        for (const End& e : c.ends) {
            std::optional<app::HelperReply> reply;
            if (e.answered) reply = app::HelperReply{200, accountBody("d" + std::to_string(e.poll))};
            held->end(polls[e.poll], reply);
            // Lands this reply before the next one ends, so each is judged against what has been
            // applied up to then.
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(applied, c.applied);
    }
}

TEST_F(Polling, TheNewestAccountStateWinsOverAnAccountCallsOwnRefresh) {
    // The refresh that follows an account call is a poll like the timer's: its
    // reply loses to a later poll's that landed first.
    auto held = std::make_shared<HeldTransport>();
    ports.transport = held;
    app::Core model(ports);
    bool called = false;
    model.logOut([&](std::optional<nlohmann::json>, std::optional<std::string>) { called = true; });
    auto call = held->sentTo("POST", "/account/logout");
    ASSERT_EQ(call.size(), 1u);
    held->end(call[0], app::HelperReply{200, R"({"status": "signed_out"})"});
    // Once the caller has its answer, the call's own refresh is already sent, which makes it the
    // first of the two polls below and the explicit one the second.
    ASSERT_TRUE(pumpUntil([&] { return called; }));
    model.refreshAccount();
    auto polls = held->sentTo("GET", "/account/status");
    ASSERT_EQ(polls.size(), 2u);
    // The later poll ends first and its result is posted first, so the earlier one finds a newer
    // state in place.
    held->end(polls[1], app::HelperReply{200, accountBody("later")});
    held->end(polls[0], app::HelperReply{200, accountBody("earlier")});
    QCoreApplication::processEvents();
    EXPECT_EQ(model.account().device_id, "later");
}

// The status request that follows an install shares one order with the timer's polls: its reply
// still finishes the install, but the status it carries is shown only if no later request's reply
// has landed.
TEST_F(Polling, StatusPollsAndTheInstallFollowUpCountAsOneKind) {
    auto held = std::make_shared<HeldTransport>();
    ports.transport = held;
    ports.delays.helperCheck = std::chrono::minutes(5);
    // Polls are held and do not wait for each other, so a short interval quickly puts some before
    // and some after the follow-up.
    ports.delays.statusInterval = milliseconds(20);
    auto status = [](const std::string& message, bool helper = true) {
        return app::HelperReply{200, statusBody(false, helper, false, nlohmann::json{{"message", message}}.dump())};
    };
    // The follow-up is the GET /status with its own timeout.
    auto followUpOf = [&]() -> std::optional<size_t> {
        // The timer's polls ask for 5 seconds, so a timeout of 10 picks out the follow-up.
        for (size_t i : held->sentTo("GET", "/status"))
            if (held->request(i).timeout == 10) return i;
        return std::nullopt;
    };
    struct Case {
        const char* what;
        bool laterPollFirst;  // a poll sent after the follow-up lands before it
        std::string shown;
    } cases[] = {
        {"nothing newer landed", false, "follow-up"},
        {"a later poll landed first", true, "after the follow-up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The helpers above capture this variable by reference, so they look at the new transport
        // from here on.
        held = std::make_shared<HeldTransport>();
        ports.transport = held;
        alerts->shown.clear();
        app::Core model(ports);
        model.launch();
        // Makes sure that position 0 among the status polls is older than the follow-up; the last
        // step ends that one.
        ASSERT_TRUE(pumpUntil([&] { return held->sentTo("GET", "/status").size() >= 2; }));
        model.install();
        auto install = held->sentTo("POST", "/install");
        ASSERT_EQ(install.size(), 1u);
        held->end(install[0], app::HelperReply{200, "{}"});
        ASSERT_TRUE(pumpUntil([&] { return followUpOf().has_value(); }));
        const size_t followUp = *followUpOf();
        // The follow-up goes out only after the install has been answered, so it must come later
        // in the list.
        ASSERT_GT(followUp, install[0]);
        auto laterPoll = [&]() -> std::optional<size_t> {
            for (size_t i : held->sentTo("GET", "/status"))
                if (i > followUp) return i;
            return std::nullopt;
        };
        ASSERT_TRUE(pumpUntil([&] { return laterPoll().has_value(); }));
        // Stops the timers so that no more polls are added. Replies to exchanges already held
        // still land, as the checks below depend on.
        model.shutdown();
        const size_t later = *laterPoll();

        if (c.laterPollFirst) {
            held->end(later, status("after the follow-up"));
            QCoreApplication::processEvents();
            EXPECT_TRUE(model.busy()) << "still waiting for the follow-up";
        }
        // The follow-up judges the service ready by its own reply, newest or not.
        held->end(followUp, status("follow-up"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(model.busy());
        EXPECT_FALSE(model.helperChecking());
        EXPECT_TRUE(alerts->shown.empty());
        // In the second case the follow-up has ended the install above, yet the message of the
        // later poll stays.
        EXPECT_EQ(model.status().message, c.shown);
        // A poll sent before the follow-up no longer lands.
        held->end(held->sentTo("GET", "/status")[0], status("before the install", false));
        QCoreApplication::processEvents();
        EXPECT_EQ(model.status().message, c.shown);
        EXPECT_TRUE(model.status().helper);
    }
}

// Shows that polls pile up only to the level their timeout sets, that they change nothing, and
// that a user action is neither held back by them nor cut short at their timeout.
TEST_F(Polling, AHelperThatNeverAnswers) {
    // Every connection is accepted and held, and nothing is ever written.
    fake->setScript({FakeStep::notReading(seconds(60))});
    ports.delays = {std::chrono::minutes(5), seconds(1), seconds(3)};
    core().launch();
    // Taken after the launch, so the difference at the end counts what the user action caused,
    // plus any change a failed poll raised by mistake.
    int before = changes();
    // About five polls of each kind are open at once (5-s timeout, 1-s tick).
    ASSERT_TRUE(pumpUntil([&] { return app::HelperSocket::inFlight() >= 10; }, seconds(12)));
    // Runs past the moment when ten are first open: if ended polls were not released, the count
    // would go on growing with each tick.
    pumpFor(milliseconds(1500));
    // Five seconds at one poll of each kind a second gives 5 + 5 = 10; two either way allow for
    // where in a tick the count is read.
    EXPECT_LE(app::HelperSocket::inFlight(), 12);
    EXPECT_GE(app::HelperSocket::inFlight(), 8);
    EXPECT_EQ(core().status(), app::Status({}, false));
    EXPECT_EQ(core().account(), app::AccountStatus());

    // A user action still goes out at once and fails after its own timeout.
    auto asked = std::chrono::steady_clock::now();
    core().setAutoconnect(true);
    // The short limit shows that the action does not wait for one of the ten open polls to end.
    ASSERT_TRUE(pumpUntil([&] { return !transport->sent("POST", "/autoconnect?on=1").empty(); }, milliseconds(500)));
    EXPECT_TRUE(pumpUntil([&] { return !alerts->shown.empty(); }, seconds(30)));
    auto took = std::chrono::steady_clock::now() - asked;
    // Well beyond the 5 seconds of a poll, so the action must have run on a longer timeout of its
    // own.
    EXPECT_GE(took, seconds(19));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].informative, app::texts::kNoReplyInTime);
    EXPECT_FALSE(core().busy());
    EXPECT_EQ(core().status(), app::Status({}, false));
    EXPECT_EQ(changes() - before, 2);  // busy on, busy off
    core().shutdown();
}

TEST_F(Polling, NoHelperAtAll) {
    // Unlike the helper that keeps silent, this makes each connection fail at once.
    fake.reset();  // nobody listens on the socket
    core().launch();
    pumpFor(milliseconds(800));
    core().shutdown();
    settle();
    EXPECT_EQ(core().status(), app::Status({}, false));
    EXPECT_EQ(core().account(), app::AccountStatus());
    // Failed polls are silent; no alert is shown for something the user did not ask for.
    EXPECT_TRUE(alerts->shown.empty());
    // A failure must not stop the timer: five polls within 800 ms mean that it kept ticking.
    EXPECT_GE(transport->sent("GET", "/status").size(), 5u);
}

TEST_F(Polling, ALateButTimelyReplyIsApplied) {
    // Four seconds is within the poll's timeout of 5. At one poll a second several newer requests
    // are open when the first reply lands, and it is still applied, because what counts is whether
    // a later reply has landed and not whether a later request was sent.
    answer("GET /status", {FakeStep::replying(httpReply(200, statusBody(true))).after(milliseconds(4000))});
    ports.delays.statusInterval = seconds(1);
    core().launch();
    EXPECT_TRUE(pumpUntil([&] { return core().status().running; }, seconds(12)));
    core().shutdown();
}

// Losing the helper keeps the last known status. Status polls go on, and update polls stop because
// they follow applied statuses only.
TEST_F(Polling, ADeadHelpersLastStatusStays) {
    answer("GET /status", 200, statusBody(true, true));
    answer("GET /updates/status", 200, updateBody());
    core().launch();
    ASSERT_TRUE(pumpUntil([&] { return core().status().running; }));
    size_t updatePolls = transport->sent("GET", "/updates/status").size();
    fake.reset();
    settle();
    // Counted again after settling, since replies that were under way when the socket closed may
    // have set off further update polls.
    updatePolls = transport->sent("GET", "/updates/status").size();
    size_t statusPolls = transport->sent("GET", "/status").size();
    pumpFor(milliseconds(600));
    // Shows that the model was still polling during the wait; without it, the unchanged number of
    // update polls would prove nothing.
    EXPECT_GT(transport->sent("GET", "/status").size(), statusPolls);
    EXPECT_EQ(transport->sent("GET", "/updates/status").size(), updatePolls);
    EXPECT_TRUE(core().status().running);
    core().shutdown();
}

}  // namespace
}  // namespace velor::test
