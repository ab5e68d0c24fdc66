// Awareness reports: instances, sequences, the identical resend, the policy a
// reply carries, and the status the application polls.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "helper/update/updater.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

using Call = test::SeamProvider::Call;

// The manual clock starts here and stands still unless a test advances it, so the check time of an
// accepted reply can be compared exactly.
const SysTime kAwarenessNow = SysTime(std::chrono::seconds(1'800'000'000));

// Bodies are compared as whole text, so the keys stand in sorted order without spaces. This helper
// runs as build 12, which makes a target of 13 newer and 12 not. The arguments are pasted in
// without JSON escaping, so they must hold no quotes or backslashes.
std::string reportBody(const std::string& instance, uint64_t sequence, const std::string& phase, int64_t progress,
                       int64_t target, const std::string& failure, bool autoUpdate = false) {
    return "{\"arch\":\"arm64\",\"auto_update\":" + std::string(autoUpdate ? "true" : "false") +
           ",\"build\":12,\"failure_code\":\"" + failure + "\",\"helper_protocol\":10,\"instance_id\":\"" + instance +
           "\",\"phase\":\"" + phase + "\",\"platform\":\"macos\",\"progress\":" + std::to_string(progress) +
           ",\"sequence\":" + std::to_string(sequence) + ",\"target_build\":" + std::to_string(target) +
           ",\"version\":\"0.1.7\"}";
}

// The tests call the updater directly and then look at its fields, taking u->mu for each look
// because a report changes the same fields.
class Awareness : public ::testing::Test {
protected:
    void SetUp() override { u = test::directUpdater(env); }
    std::string instanceNow() {
        std::lock_guard lk(u->mu);
        return u->instance;
    }
    std::string lastError() {
        std::lock_guard lk(u->mu);
        return u->lastError;
    }
    // All four values change under one lock, so a report can't see a new phase with an old target.
    void setPhase(const std::string& phase, int64_t progress, int64_t target, const std::string& code) {
        std::lock_guard lk(u->mu);
        u->phase = phase;
        u->progress = progress;
        u->reportTarget = target;
        u->failureCode = code;
    }

    // The order matters: installed refers to clock, and members are destroyed in reverse, so the
    // updater reference goes first and the clock last.
    ManualClock clock{kAwarenessNow};
    ScopedClock installed{clock};
    test::UpdaterEnv env;
    std::shared_ptr<AppUpdater> u;
};

// The phase set beforehand must not show in the first report. It says "running" with progress 0
// and target 0, and only the next one carries the real values.
TEST_F(Awareness, TheFirstReportOfAnInstanceSaysRunning) {
    setPhase("downloading", 40, 13, "");
    // The instance is these sixteen bytes in lowercase hex, two digits a byte: 0x0a becomes "0a",
    // giving 32 characters.
    env.random.push({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10});
    u->reportAwareness();
    auto calls = env.provider.log();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/v1/app-updates/report");
    EXPECT_EQ(calls[0].token, "token-1");
    const std::string instance = "0102030405060708090a0b0c0d0e0f10";
    EXPECT_EQ(calls[0].body, reportBody(instance, 1, "running", 0, 0, ""));
    EXPECT_EQ(instanceNow(), instance);

    // The same instance continues, so the sequence goes from 1 to 2 and the failure is now
    // reported as set.
    setPhase("failed", 0, 13, "network");
    u->reportAwareness();
    calls = env.provider.log();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].body, reportBody(instance, 2, "failed", 0, 13, "network"));
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->lastChecked, unixSeconds(kAwarenessNow));
    EXPECT_FALSE(u->pendingReport);
}

// Three attempts fail in different ways: the call itself, a policy of the wrong schema, and a
// revision that isn't canonical. None of them may use up the report; the fourth is accepted and
// frees the next sequence.
TEST_F(Awareness, AReportIsSentAgainByteForByteUntilAReplyIsAccepted) {
    int attempt = 0;
    env.provider.answer = [&](const Call&) -> Result<std::string> {
        switch (++attempt) {
            case 1: return fail("центр: unavailable (503)");
            case 2: return std::string("{\"policy\":{\"schema\":2}}");
            case 3: return test::SeamProvider::policyReply("007");
            default: return test::SeamProvider::policyReply("3");
        }
    };
    const char* errors[] = {"центр: unavailable (503)", "повреждена политика обновлений", "политика обновления устарела",
                            ""};
    for (int i = 0; i < 4; ++i) {
        // Changes meanwhile wait for the next new report.
        setPhase("downloading", 10 * i, 13, "");
        u->reportAwareness();
        EXPECT_EQ(lastError(), errors[i]) << "attempt " << i + 1;
    }
    auto calls = env.provider.log();
    ASSERT_EQ(calls.size(), 4u);
    // The phase and progress changed before each attempt, yet the body made at the first one is
    // sent each time.
    for (const auto& c : calls) EXPECT_EQ(c.body, calls[0].body);
    // Sequence 2 shows that the resends took no numbers. Progress 30 is what the last pass of the
    // loop set (10 * 3).
    u->reportAwareness();
    calls = env.provider.log();
    EXPECT_EQ(calls.back().body, reportBody(instanceNow(), 2, "downloading", 30, 13, ""));
}

TEST_F(Awareness, AnAccountChangeDropsTheReplyAndStartsANewInstance) {
    env.random.push({0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa});
    u->reportAwareness();  // instance aa..., sequence 1
    setPhase("downloading", 50, 13, "");
    env.provider.answer = [&](const Call&) -> Result<std::string> {
        // The account changes while the call is under way, after the old token was used and before
        // the reply is handled. Revision 9 therefore belongs to an account that is no longer
        // current.
        env.account->set("token-2", 1);
        return test::SeamProvider::policyReply("9");
    };
    u->reportAwareness();
    {
        std::lock_guard lk(u->mu);
        // Revision 1 came with the reply to the first report; accepting the late one would have
        // made it 9.
        EXPECT_EQ(u->revision, 1u) << "the reply for the old account is dropped";
        EXPECT_TRUE(u->pendingReport);
    }
    env.provider.answer = nullptr;
    env.random.push({0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb});
    u->reportAwareness();
    auto calls = env.provider.log();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].body, reportBody(std::string(32, 'a'), 2, "downloading", 50, 13, ""));
    EXPECT_EQ(calls[2].token, "token-2");
    // The report left pending for the old account isn't resent under the new token. The new
    // account starts over with its own instance, sequence 1 and "running", although the phase is
    // still "downloading".
    EXPECT_EQ(calls[2].body, reportBody(std::string(32, 'b'), 1, "running", 0, 0, ""));
}

TEST_F(Awareness, NothingIsSentWithoutWhatAReportNeeds) {
    struct Case {
        const char* name;
        // Runs with u->mu held. The lambdas reach u through the fixture, so they act on the
        // updater made for the current case and not on an earlier one.
        std::function<void()> arrange;
    } cases[] = {
        {"signed out", [&] { env.account->set("", 1); }},
        {"no bootstrap", [&] { env.account->set("token-1", 0); }},
        {"no instance", [&] { u->instance.clear(); }},
        {"a report in flight", [&] { u->reporting = true; }},
    };
    for (const auto& c : cases) {
        // A new updater drops the cleared instance or the set flag of the case before, and the
        // account is put back for the same reason. The provider log is shared, so it must stay
        // empty across all cases.
        u = test::directUpdater(env);
        env.account->set("token-1", 1);
        {
            std::lock_guard lk(u->mu);
            c.arrange();
        }
        u->reportAwareness();
        EXPECT_TRUE(env.provider.log().empty()) << c.name;
    }
    auto noAccount = test::directUpdater(env, true, false);
    noAccount->reportAwareness();
    EXPECT_TRUE(env.provider.log().empty()) << "no account record";
}

TEST_F(Awareness, OneReportInFlight) {
    std::atomic<bool> release{false};
    env.provider.answer = [&](const Call&) -> Result<std::string> {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return test::SeamProvider::policyReply("1");
    };
    std::thread first([&] { u->reportAwareness(); });
    // Once the provider has been called, the first report is surely in flight. Without this wait
    // the second report could get there first.
    ASSERT_TRUE(env.provider.waitCalls(1));
    // It must return while the provider still holds the first call, since release is set only
    // afterwards; waiting here would hang the test.
    u->reportAwareness();  // returns at once
    EXPECT_EQ(env.provider.log().size(), 1u);
    release = true;
    first.join();
    std::lock_guard lk(u->mu);
    EXPECT_FALSE(u->reporting);
}

TEST_F(Awareness, ARandomSourceThatFailsLeavesTheSendText) {
    // Only 16-byte reads fail, which is the size of the read that makes an instance.
    env.random.failWhen = [](size_t n) { return n == 16; };
    u->reportAwareness();
    EXPECT_TRUE(env.provider.log().empty());
    EXPECT_EQ(lastError(), "отчёт обновления недоступен");
    std::lock_guard lk(u->mu);
    // The flag must be cleared on this early exit too, or every later report would be taken for a
    // second one in flight and skipped.
    EXPECT_FALSE(u->reporting);
}

TEST_F(Awareness, ThePolicyRules) {
    // The extra key shows that members beside the policy are ignored.
    auto reply = [](const std::string& policy) { return "{\"policy\":" + policy + ",\"other\":[1]}"; };
    auto policy = [](const std::string& change) {
        std::string p = "{\"schema\":1,\"revision\":\"5\",\"target_build\":13,\"required\":true,\"version\":\"0.1.8\","
                        "\"notice\":\"n\",\"paused\":false,\"configured\":true}";
        // The change goes in before the closing brace as a repeated key. With "revision":"4" the
        // text holds "5" first and "4" last, and the parser keeps 4.
        if (!change.empty()) p.insert(p.size() - 1, "," + change);  // a later key wins
        return p;
    };
    // An accepted policy is due when it is configured, not paused and aimed above build 12.
    // Refusals have two texts: one for a malformed or oversized reply, the other for a revision
    // that is lower than the stored one or not written canonically. The oversized reply pads an
    // unknown key with 4000 spaces, so its length alone refuses it.
    struct Case {
        const char* name;
        std::string reply;
        const char* error;  // "" accepted
        bool due;
    } cases[] = {
        {"accepted", reply(policy("")), "", true},
        {"the same revision again", reply(policy("\"revision\":\"4\"")), "", true},
        {"paused", reply(policy("\"paused\":true")), "", false},
        {"not configured", reply(policy("\"configured\":false")), "", false},
        {"not above this build", reply(policy("\"target_build\":12")), "", false},
        {"schema 2", reply(policy("\"schema\":2")), "повреждена политика обновлений", false},
        {"target_build 10000", reply(policy("\"target_build\":10000")), "повреждена политика обновлений", false},
        {"target_build -1", reply(policy("\"target_build\":-1")), "повреждена политика обновлений", false},
        {"a version of 33 bytes", reply(policy("\"version\":\"" + std::string(33, 'v') + "\"")),
         "повреждена политика обновлений", false},
        {"a notice of 2049 bytes", reply(policy("\"notice\":\"" + std::string(2049, 'n') + "\"")),
         "повреждена политика обновлений", false},
        {"a reply over 4096 bytes", reply(policy("\"x\":\"" + std::string(4000, ' ') + "\"")),
         "повреждена политика обновлений", false},
        {"paused as text", reply(policy("\"paused\":\"no\"")), "повреждена политика обновлений", false},
        {"no policy", "{}", "повреждена политика обновлений", false},
        {"not JSON", "policy", "повреждена политика обновлений", false},
        {"revision 007", reply(policy("\"revision\":\"007\"")), "политика обновления устарела", false},
        {"revision +7", reply(policy("\"revision\":\"+7\"")), "политика обновления устарела", false},
        {"a lower revision", reply(policy("\"revision\":\"3\"")), "политика обновления устарела", false},
    };
    // It differs from the accepted replies in required and notice as well, so even a reply with
    // the same revision 4 visibly replaces it.
    const UpdatePolicy stored{1, "4", 13, false, "0.1.8", "", false, true};
    for (const auto& c : cases) {
        u = test::directUpdater(env);
        {
            std::lock_guard lk(u->mu);
            u->policy = stored;
            u->revision = 4;
        }
        env.provider.answer = [&](const Call&) -> Result<std::string> { return c.reply; };
        u->reportAwareness();
        std::lock_guard lk(u->mu);
        EXPECT_EQ(u->lastError, c.error) << c.name;
        EXPECT_EQ(u->due, c.due) << c.name;
        // A refusal changes neither policy nor revision and keeps the report for resending.
        if (*c.error) {
            EXPECT_EQ(u->policy, stored) << c.name;
            EXPECT_EQ(u->revision, 4u) << c.name;
            EXPECT_TRUE(u->pendingReport) << c.name;
        } else {
            EXPECT_NE(u->policy, stored) << c.name;
            EXPECT_FALSE(u->pendingReport) << c.name;
            // Acceptance also reaches the disk: the state file must hold the new revision, as a
            // string.
            EXPECT_NE(test::readFile(env.statePath()).find("\"revision\":\"" + u->policy.Revision + "\""),
                      std::string::npos)
                << c.name;
        }
    }
}

TEST_F(Awareness, AFailedSaveKeepsThePolicy) {
    // A directory at the state file's path makes the final rename fail. The policy in memory must
    // then stay as it was, so memory never runs ahead of the disk.
    std::filesystem::create_directory(env.statePath());
    u->reportAwareness();
    std::lock_guard lk(u->mu);
    EXPECT_EQ(u->policy, UpdatePolicy{});
    EXPECT_EQ(u->revision, 0u);
    EXPECT_EQ(u->lastError.rfind("rename ", 0), 0u) << u->lastError;
    EXPECT_TRUE(u->pendingReport);
}

TEST_F(Awareness, TheLoopReportsAtOnceThenEverySixtyToSeventySeconds) {
    // Random bytes are used in the order pushed: the instance first, then the pause.
    env.random.push({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // the report's instance
    env.random.push({7});                                               // the first pause: 60 + 7 s
    std::stop_source stop;
    std::thread loop([&] { u->awarenessLoop(stop.get_token()); });
    ASSERT_TRUE(env.provider.waitCalls(1));
    // The loop must be asleep before the clock moves, or its 67 seconds would be counted from a
    // later time.
    clock.waitForSleepers(1);
    // One second short of the pause. The sleeper is still there afterwards, so the count of one
    // call is no accident of timing.
    clock.advance(std::chrono::seconds(66));
    clock.waitForSleepers(1);
    EXPECT_EQ(env.provider.log().size(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(env.provider.waitCalls(2));
    // The clock doesn't move again, so the join returns only if the stop request itself ends the
    // sleep.
    stop.request_stop();
    loop.join();
}

// The stored due flag is shown only if the target is 0 or above build 12. Required needs a due
// update with a target: with target 0 it reads false although the policy says true.
TEST_F(Awareness, TheStatusBody) {
    struct Case {
        const char* name;
        bool due;
        int64_t target;
        bool required;
        // This is what "configured" reports here, not the policy's own field of that name.
        bool listening;
        std::string want;
    } cases[] = {
        {"due without a target", true, 0, true, true,
         R"({"auto_update":false,"configured":true,"due":true,"error":"","last_checked_at":0,"notice":"","paused":false,"phase":"running","progress":0,"required":false,"target_build":0,"version":""})"},
        {"due for this build", true, 12, true, true,
         R"({"auto_update":false,"configured":true,"due":false,"error":"","last_checked_at":0,"notice":"","paused":false,"phase":"running","progress":0,"required":false,"target_build":12,"version":""})"},
        {"due for a newer build", true, 13, true, false,
         R"({"auto_update":false,"configured":false,"due":true,"error":"","last_checked_at":0,"notice":"","paused":false,"phase":"running","progress":0,"required":true,"target_build":13,"version":""})"},
        {"not due", false, 13, false, true,
         R"({"auto_update":false,"configured":true,"due":false,"error":"","last_checked_at":0,"notice":"","paused":false,"phase":"running","progress":0,"required":false,"target_build":13,"version":""})"},
    };
    for (const auto& c : cases) {
        u = test::directUpdater(env, c.listening);
        // statusLocked reads the fields without locking, so the caller holds u->mu.
        std::lock_guard lk(u->mu);
        u->due = c.due;
        u->policy.TargetBuild = c.target;
        u->policy.Required = c.required;
        EXPECT_EQ(u->statusLocked().dump(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace velor
