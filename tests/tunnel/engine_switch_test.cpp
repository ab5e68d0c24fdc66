/*
 * Runs switchChannel against a UserApp whose daemonRPC is a lambda, so no service is needed. The
 * lambda records the commands in sent and answers OK, unless refusal holds a text to fail a select
 * with. The tests then compare the app's state with what SetUp put there, after a switch that went
 * through and after a refused one.
 */
#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/command.h"
#include "helper/tunnel/engine.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

class SwitchChannel : public ::testing::Test {
protected:
    test::TempDir dir;
    UserApp app;
    std::vector<Command> sent;
    std::string refusal;

    void SetUp() override {
        app.stateDir = dir.path();
        Channel a, b, c;
        a.ID = "lab-a";
        b.ID = "lab-b";
        c.ID = "lab-c";
        app.setChannels({a, b, c});
        app.daemonRPC = [this](const Command& cmd) -> Result<Reply> {
            sent.push_back(cmd);
            Reply r;
            r.Version = kProtocolVersion;
            r.OK = true;
            // Only the select is refused, and it is already recorded by then; the status request
            // before it still succeeds.
            if (cmd.Op == "select" && !refusal.empty()) return fail(refusal);
            return r;
        };
        // Values that differ from those a switch leaves, so that both a reset and an untouched
        // state can be told.
        std::lock_guard lk(app.mu);
        app.active = 0;
        app.fails = 2;
        app.verified = true;
        app.misses = {SysTime{}};
        app.peakBps = 90'000'000;
    }
};

TEST_F(SwitchChannel, SelectsInTheServiceAndStartsAfresh) {
    ASSERT_TRUE(switchChannel(app, 2));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Op, "status");
    EXPECT_EQ(sent[1].Op, "select");
    EXPECT_EQ(sent[1].Index, 2);
    EXPECT_EQ(app.peakBps.load(), 0);
    {
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.active, 2);
        EXPECT_EQ(app.fails, 0);
        EXPECT_FALSE(app.verified);
        EXPECT_TRUE(app.misses.empty());
    }
    // The choice is stored by channel ID, not by position: index 2 is lab-c.
    EXPECT_EQ(app.loadState().Channel, "lab-c");
}

TEST_F(SwitchChannel, RefusalChangesNothing) {
    refusal = "ядро не переключило канал: код 404";
    EXPECT_EQ(switchChannel(app, 1).error().message, refusal);
    EXPECT_EQ(app.peakBps.load(), 90'000'000);
    std::lock_guard lk(app.mu);
    EXPECT_EQ(app.active, 0);
    EXPECT_EQ(app.fails, 2);
    EXPECT_TRUE(app.verified);
}

}  // namespace
}  // namespace velor
