// The update routes of the control socket and their bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "helper/update/update.h"
#include "helper/update/updater.h"
#include "tests/support/http_request.h"
#include "tests/support/release_maker.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

using http::Request;
using http::Response;

// Sends requests straight into the router, with no socket, and checks the replies and what the
// updater kept in memory or on disk. The fixture builds an updater over a fake provider and a
// manual clock, then registers the routes against env.app. Reports go to the provider in the
// background, so tests wait on env.provider before reading its log, and take u->mu before reading
// the updater's fields.
const SysTime kRoutesNow = SysTime(std::chrono::seconds(1'800'000'000));

Request post(const std::string& target, const std::string& body = "") { return test::makeRequest("POST", target, {}, body); }

class UpdateRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        u = test::directUpdater(env);
        registerUpdateRoutes(env.app, router);
        env.provider.answer = [](const test::SeamProvider::Call& c) -> Result<std::string> {
            if (c.path.rfind("/v1/app-updates/macos", 0) == 0)
                return test::releaseMetadata(test::sampleRelease(), now()).dump();
            return test::SeamProvider::policyReply("1");
        };
    }
    Response call(const Request& r) { return router.dispatch(r); }

    // Members are destroyed in reverse order, so the clock outlives the ScopedClock that refers to
    // it and the updater below.
    ManualClock clock{kRoutesNow};
    ScopedClock installed{clock};
    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
    http::Router router;
};

TEST_F(UpdateRoutes, StatusHasTwelveKeysInOrderAlsoSignedOut) {
    env.account->set("", 0);
    Request r = test::makeRequest("GET", "/updates/status");
    Response res = call(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "application/json");
    // The whole body is compared as text, so a renamed, added or reordered key fails here; the
    // keys run in alphabetical order.
    EXPECT_EQ(res.body, R"({"auto_update":false,"configured":true,"due":false,"error":"","last_checked_at":0,"notice":"","paused":false,"phase":"running","progress":0,"required":false,"target_build":0,"version":""})"
                        "\n");
    r.method = "POST";
    EXPECT_EQ(call(r).status, 405);
}

TEST_F(UpdateRoutes, OnlyManualZeroIsAutomatic) {
    struct Case {
        const char* target;
        bool manual;
    } cases[] = {
        {"/updates/prepare", true},       {"/updates/prepare?manual=1", true}, {"/updates/prepare?manual=yes", true},
        {"/updates/prepare?manual=", true}, {"/updates/prepare?manual=0", false},
    };
    for (const auto& c : cases) {
        // A fresh updater for each case drops the minute's hold left by the one before. The routes
        // are registered once, so they have to reach the current updater rather than the one SetUp
        // made.
        u = test::directUpdater(env);
        Response first = call(post(c.target));
        ASSERT_EQ(first.status, 200) << c.target << ": " << first.body;
        EXPECT_EQ(first.body.back(), '\n');
        // A manual request holds off the next manual one for a minute.
        Response second = call(post("/updates/prepare?manual=1"));
        // The hold reveals how the first request was read: the manual clock does not move between
        // the two, so a manual first request refuses the second, while manual=0 leaves it free.
        EXPECT_EQ(second.status, c.manual ? 400 : 200) << c.target;
        if (c.manual) {
            EXPECT_EQ(second.body, "{\"error\":\"повторите проверку позже\"}\n") << c.target;
        }
    }
}

TEST_F(UpdateRoutes, PrepareFailuresAnswerTheirText) {
    env.service.reachable = false;
    Response res = call(post("/updates/prepare"));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.contentType, "application/json");
    EXPECT_EQ(res.body, std::string("{\"error\":\"") + kUpdateNeedsService + "\"}\n");
}

TEST_F(UpdateRoutes, PreferencesBodies) {
    // The refused rows break these rules: one object, the one known key, a real boolean, nothing
    // after it but white space. The last row is valid JSON of 19 + 4096 + 1 = 4116 bytes, so only
    // its size can refuse it.
    struct Case {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"true", R"({"auto_update": true})", 200},
        {"false with white space after", "{\"auto_update\":false}\n \t", 200},
        {"an unknown key", R"({"auto_update": true, "x": 1})", 400},
        {"no key", "{}", 400},
        {"null", R"({"auto_update": null})", 400},
        {"a whole null", "null", 400},
        {"two objects", R"({"auto_update": true}{"auto_update": true})", 400},
        {"text for a boolean", R"({"auto_update": "true"})", 400},
        {"a number for a boolean", R"({"auto_update": 1})", 400},
        {"an array", "[true]", 400},
        {"empty", "", 400},
        {"past 4096 bytes", "{\"auto_update\":true" + std::string(4096, ' ') + "}", 400},
    };
    for (const auto& c : cases) {
        Response res = call(post("/updates/preferences", c.body));
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 400) {
            EXPECT_EQ(res.body, "неверный запрос\n") << c.name;
            EXPECT_EQ(res.contentType, "text/plain; charset=utf-8") << c.name;
        }
    }
    // The last accepted row left the preference false, so true here is a change that must reach
    // both the reply and the state file.
    Response on = call(post("/updates/preferences", R"({"auto_update":true})"));
    ASSERT_EQ(on.status, 200);
    EXPECT_NE(on.body.find("\"auto_update\":true"), std::string::npos);
    EXPECT_NE(test::readFile(env.statePath()).find("\"auto_update\":true}"), std::string::npos);
}

TEST_F(UpdateRoutes, AFailedPreferenceSaveKeepsTheOldValue) {
    // Renaming a file onto a directory fails, and the save fails with it.
    std::filesystem::create_directory(env.statePath());
    Response res = call(post("/updates/preferences", R"({"auto_update":true})"));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body.rfind("{\"error\":\"rename ", 0), 0u) << res.body;
    std::lock_guard lk(u->mu);
    EXPECT_FALSE(u->autoUpdate);
}

TEST_F(UpdateRoutes, ReportBodies) {
    // Three texts tell the refusals apart: a bad shape, type or range, an unknown phase, and a
    // code that is unknown or does not fit the phase. A code goes with failed and only with
    // failed. Progress 100 passes and 101 does not; 1.0 and 1e2 are whole numbers but not written
    // as integers; the huge target is past 64 bits.
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* text;  // the 400 text
    } cases[] = {
        {"downloading", R"({"phase":"downloading","target_build":13,"progress":0,"failure_code":""})", 200, ""},
        {"failed with a code", R"({"phase":"failed","target_build":13,"progress":0,"failure_code":"network"})", 200, ""},
        {"keys left out", R"({"phase":"ready"})", 200, ""},
        {"nulls left at zero", R"({"phase":"running","target_build":null,"failure_code":null})", 200, ""},
        {"failed without a code", R"({"phase":"failed","target_build":13,"progress":0,"failure_code":""})", 400,
         "неверный код"},
        {"ready with a code", R"({"phase":"ready","target_build":13,"progress":100,"failure_code":"network"})", 400,
         "неверный код"},
        {"an unknown code", R"({"phase":"failed","failure_code":"disk"})", 400, "неверный код"},
        {"an unknown phase", R"({"phase":"paused"})", 400, "неверный этап"},
        {"no phase", R"({"progress":1})", 400, "неверный этап"},
        {"progress 101", R"({"phase":"downloading","progress":101})", 400, "неверный запрос"},
        {"progress -1", R"({"phase":"downloading","progress":-1})", 400, "неверный запрос"},
        {"target 10000", R"({"phase":"downloading","target_build":10000})", 400, "неверный запрос"},
        {"progress 1.0", R"({"phase":"downloading","progress":1.0})", 400, "неверный запрос"},
        {"progress 1e2", R"({"phase":"downloading","progress":1e2})", 400, "неверный запрос"},
        {"a huge target", R"({"phase":"downloading","target_build":99999999999999999999})", 400, "неверный запрос"},
        {"an unknown key", R"({"phase":"downloading","note":"x"})", 400, "неверный запрос"},
        {"phase as a number", R"({"phase":1})", 400, "неверный запрос"},
    };
    for (const auto& c : cases) {
        Response res = call(post("/updates/report", c.body));
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        if (c.status == 400) {
            EXPECT_EQ(res.body, std::string(c.text) + "\n") << c.name;
        }
    }
}

TEST_F(UpdateRoutes, AReportIsStoredAndSentAtOnce) {
    Response res = call(post("/updates/report", R"({"phase":"ready","target_build":13,"progress":100,"failure_code":""})"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("\"phase\":\"ready\""), std::string::npos);
    EXPECT_NE(res.body.find("\"progress\":100"), std::string::npos);
    // The route answers without waiting for the provider, so the log may still be empty until this
    // returns.
    ASSERT_TRUE(env.provider.waitCalls(1));
    EXPECT_EQ(env.provider.log()[0].path, "/v1/app-updates/report");
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->reportTarget, 13);
}

// A stop of the user helper cancels the background context and waits for the
// app's workers (the account's, say); the report a local one set off is not
// one of them, even while the provider keeps it waiting past the cancel.
TEST_F(UpdateRoutes, AStopWaitsForTheAppsWorkersButNotForAReportInFlight) {
    std::mutex m;
    std::condition_variable cv;
    bool reportMayEnd = false, workerMayEnd = false;
    auto waitFor = [&](bool& flag) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return flag; });
    };
    auto let = [&](bool& flag) {
        std::lock_guard lk(m);
        flag = true;
        // Two threads may wait on this one cv for different flags; notify_one could wake the wrong
        // one.
        cv.notify_all();
    };
    // Runs on the report's thread and holds the test's locals by reference, so the report has to
    // end before the test returns.
    env.provider.answer = [&](const test::SeamProvider::Call&) -> Result<std::string> {
        waitFor(reportMayEnd);  // blind to the cancel
        return test::SeamProvider::policyReply("1");
    };
    std::atomic<bool> workerSawStop{false};
    env.app.startBackgroundWorker([&](std::stop_token stop) {
        std::mutex wm;
        std::condition_variable_any wcv;
        std::unique_lock lk(wm);
        // The predicate is never true, so only a stop request ends the wait;
        // condition_variable_any is used because the plain one has no wait that takes a
        // stop_token.
        wcv.wait(lk, stop, [] { return false; });
        workerSawStop = stop.stop_requested();
        lk.unlock();
        waitFor(workerMayEnd);  // a worker that takes its time to wind up
    });
    Response res = call(post("/updates/report", R"({"phase":"downloading","target_build":13,"progress":5,"failure_code":""})"));
    ASSERT_EQ(res.status, 200) << res.body;
    // Makes sure the report has reached the provider before the stop begins; otherwise the test
    // could pass with nothing in flight.
    ASSERT_TRUE(env.provider.waitCalls(1));

    // What the signal task does at SIGTERM.
    auto stopped = std::async(std::launch::async, [&] {
        // The cancel has to come first: the worker sleeps until it, and waiting for the worker
        // before it would never end.
        env.app.cancelBackground();
        env.app.backgroundWorkers.wait();
    });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the account's worker is waited for";
    let(workerMayEnd);
    // reportMayEnd is still false here, so a stop that also waited for the report would time out.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the report in flight is not waited for";
    EXPECT_TRUE(workerSawStop);
    {
        std::lock_guard lk(u->mu);
        EXPECT_TRUE(u->reporting) << "the report is still under way";
    }
    let(reportMayEnd);
    // The destructor of a future from std::async blocks until its task ends, so returning with the
    // task stuck would hang.
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();  // never hang the suite
    u->stopTasks();  // the report ends before what it waits on goes
}

TEST_F(UpdateRoutes, TheIntentRouteAsksForTheCapability) {
    // The body is well formed and no X-Velor-Update-Session header is sent, so the refusal comes
    // from the missing capability alone.
    Response res = call(post("/updates/intent", R"({"build":13})"));
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "доступ запрещён\n");
}

}  // namespace
}  // namespace velor
