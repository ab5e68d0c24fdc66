// The guard against the simulated Mac's pfctl and netstat.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"
#include "helper/app.h"
#include "platform/platform.h"
#include "helper/tunnel/guard.h"
#include "helper/tunnel/pf_rules.h"
#include "tests/support/simnet.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

// Drives the guard against a packet filter that exists only as state inside a SimRoot, then reads
// that state back to see what the guard installed, removed or refused to touch. The runner built
// here carries the guard's pfctl commands into the model; a tool that cannot run and a nonzero
// exit both come back as errors, and output is returned only for status 0. The runner holds root
// by reference, so root must outlive the guard that uses it. Guards made in one test share the
// model and the protection file, which is how a restart is played.
PfRunner pfctlOf(const test::SimRoot& root) {
    return [&root](const std::string& input, const std::vector<std::string>& args) -> Result<std::string> {
        auto r = test::runToolIn(root, "/sbin/pfctl", args, input);
        if (!r) return fail(wrap("PF", r.error()));
        if (r->status != 0) return fail("PF: exit status " + std::to_string(r->status));
        return r->out;
    };
}

Channel node(std::string server, int64_t port) {
    Channel c;
    c.ID = "center-" + server;
    c.Type = "quic";
    c.Server = std::move(server);
    c.Port = port;
    return c;
}

class GuardOnTheSimulatedMac : public ::testing::Test {
protected:
    test::SimRoot root;
    test::TempDir dir;
    ServiceApp app;
    std::vector<Channel> channels{node("198.51.100.7", 443), node("2001:db8::7", 8443)};
    std::unique_ptr<Guard> make() { return std::make_unique<Guard>(app, dir / "protection.json", pfctlOf(root)); }
    std::string owners() { return trimSpace(test::runToolIn(root, "/usr/sbin/netstat", {"-anv"})->out); }
};

TEST_F(GuardOnTheSimulatedMac, ArmAllowBlockAndReleaseLeaveNothingBehind) {
    auto g = make();
    ASSERT_TRUE(g->enable(channels));
    auto pf = root.state().PF;
    EXPECT_EQ(pf.Anchors["com.apple/000.Velor"], *protectionRules(channels, false));
    EXPECT_TRUE(pf.Enabled);
    ASSERT_EQ(pf.References.size(), 1u);
    EXPECT_EQ(pf.StateFlushes, 1u);
    EXPECT_TRUE(g->status().inForce);

    // An engine (here the model's owner of utun243) holds the protected tun.
    root.modify([](sim::State& s) {
        sim::Interface tun;
        tun.Name = "utun243";
        tun.OwnerPid = 4242;
        s.Interfaces.push_back(tun);
        s.Processes.push_back({4242, 0, "/Library/PrivilegedHelperTools/Velor/netcore", {"netcore"}});
    });
    // The model says 4242 owns utun243, so a claim for 4243 must be refused.
    EXPECT_EQ(g->allowOwnedTunnel(4243, channels, owners()).error().message,
              "системный интерфейс защиты принадлежит другому процессу");
    ASSERT_TRUE(g->allowOwnedTunnel(4242, channels, owners()));
    EXPECT_EQ(root.state().PF.Anchors["com.apple/000.Velor"], *protectionRules(channels, true));
    ASSERT_TRUE(g->blockTunnel());
    EXPECT_EQ(root.state().PF.Anchors["com.apple/000.Velor"], *protectionRules(channels, false));
    // Still the one flush made by enable: opening and closing the tunnel swaps the rules without
    // flushing states again.
    EXPECT_EQ(root.state().PF.StateFlushes, 1u);

    ASSERT_TRUE(g->release(true));
    pf = root.state().PF;
    EXPECT_EQ(pf.Anchors.count("com.apple/000.Velor"), 0u);
    EXPECT_TRUE(pf.References.empty());
    EXPECT_FALSE(pf.Enabled);
    EXPECT_FALSE(g->status().enabled);
}

TEST_F(GuardOnTheSimulatedMac, ForeignRulesRefuseTheGuard) {
    // PF evaluates the anchors under a wildcard in alphabetical order, so a quick pass in Aardvark
    // would decide packets before Velor's rules are reached.
    root.modify([](sim::State& s) { s.PF.Anchors["com.apple/000.Aardvark"] = "pass quick all\n"; });
    EXPECT_EQ(make()->enable(channels).error().message, "перед защитой есть чужие правила PF");
    root.modify([](sim::State& s) {
        s.PF.Anchors.erase("com.apple/000.Aardvark");
        s.PF.MainRules = "pass out quick on en0 all\n" + s.PF.MainRules;
    });
    EXPECT_EQ(make()->enable(channels).error().message,
              "существующие правила PF могут обходить защиту; их изменение требуется отдельно");
    // Puts back a main ruleset that only calls the anchor, so that the skipped en0 is what the
    // third refusal is about.
    root.modify([](sim::State& s) {
        s.PF.MainRules = "anchor \"com.apple/*\" all\n";
        s.PF.SkipInterfaces = {"lo0", "en0"};
    });
    EXPECT_EQ(make()->enable(channels).error().message, "PF пропускает сетевой интерфейс без проверки");
    EXPECT_EQ(root.state().PF.Anchors.count("com.apple/000.Velor"), 0u);
    EXPECT_TRUE(root.state().PF.References.empty());
}

TEST_F(GuardOnTheSimulatedMac, RestartReleasesTheOldReference) {
    {
        auto g = make();
        ASSERT_TRUE(g->enable(channels));
    }
    // The first guard was destroyed without release, so its reference is still in the model;
    // restore must swap it for a new token and leave a single one.
    std::string old = root.state().PF.References.at(0).Token;
    auto g = make();
    ASSERT_TRUE(g->restore());
    auto pf = root.state().PF;
    ASSERT_EQ(pf.References.size(), 1u);
    EXPECT_NE(pf.References[0].Token, old);
    EXPECT_EQ(pf.StateFlushes, 2u);
    EXPECT_TRUE(g->status().inForce);
    ASSERT_TRUE(g->release(true));
}

}  // namespace
}  // namespace velor
