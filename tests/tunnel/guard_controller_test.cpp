/*
 * Drives a Guard through its life against a simulated PF and checks three things after each step:
 * the rules in the anchor, the enable tokens held, and the state file. Enabling loads blocking
 * rules, takes a token and flushes states; the tunnel is opened only afterwards and only for its
 * proven owner; release undoes the loading. The file carries this across a restart, so several
 * tests build a second Guard on the same path. Unreadable state must lead to closed rules, not to
 * an open network. The last test needs a real interface and runs in a child process.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "helper/app.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/guard.h"
#include "helper/tunnel/pf_rules.h"
#include "tests/support/fake_pf.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

using test::FakePF;

Channel node(std::string server) {
    Channel c;
    c.ID = "center-a";
    c.Type = "quic";
    c.Server = std::move(server);
    c.Port = 443;
    return c;
}

// Unit 244 is the one behind utun243, as a utun's control unit is one higher than its interface
// number. The owner is pid 4242.
const std::string kEngineOwns = "kctl 0 0 0 0 netcore:4242 244 7 com.apple.net.utun_control\n";

// The simulated PF and the folder belong to the fixture, not to the Guard, so they keep their
// contents when a test drops one Guard and makes the next.
class GuardTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ServiceApp app;
    FakePF pf;
    std::vector<Channel> channels{node("198.51.100.7")};
    std::string path() { return dir / "protection.json"; }
    std::unique_ptr<Guard> make() { return std::make_unique<Guard>(app, path(), pf.runner()); }
    // Dereferences without a check, so it may be called only when a decodable file is expected.
    ProtectionState saved() { return *decodeProtectionState(test::readFile(path())); }
    void SetUp() override { app.stateDir = dir.path(); }
};

TEST_F(GuardTest, LifeOfAnEnabledGuard) {
    auto g = make();
    EXPECT_FALSE(g->status().enabled);
    ASSERT_TRUE(g->enable(channels));
    std::string blocked = *protectionRules(channels, false);
    EXPECT_EQ(pf.anchor, blocked);
    EXPECT_EQ(pf.tokens.size(), 1u);
    // The flush cuts connections that PF let through before the rules were loaded; their states
    // would otherwise go on passing traffic.
    EXPECT_EQ(pf.stateFlushes, 1);
    EXPECT_TRUE(g->status().enabled);
    EXPECT_TRUE(g->status().inForce);
    // The fields are enabled, active, armed, rules and token. The rules saved are the blocking
    // ones, and "1000" is the first token the simulated PF hands out.
    EXPECT_EQ(saved(), (ProtectionState{true, true, true, blocked, "1000"}));
    struct stat st{};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Arming again keeps the token and the states: already active.
    ASSERT_TRUE(g->arm(channels));
    EXPECT_EQ(pf.tokens.size(), 1u);
    EXPECT_EQ(pf.stateFlushes, 1);

    // Opening and closing the tunnel only swaps the rule text; the token stays and no states are
    // flushed.
    ASSERT_TRUE(g->allowOwnedTunnel(4242, channels, kEngineOwns));
    EXPECT_EQ(pf.anchor, *protectionRules(channels, true));
    EXPECT_EQ(pf.stateFlushes, 1);

    ASSERT_TRUE(g->blockTunnel());
    EXPECT_EQ(pf.anchor, blocked);

    // release(false) ends the protection for now but keeps it enabled, which lets the arm() below
    // load it again. release(true) also clears the enabled mark.
    ASSERT_TRUE(g->release(false));
    EXPECT_EQ(pf.anchor, "");
    EXPECT_TRUE(pf.tokens.empty());
    EXPECT_EQ(saved(), (ProtectionState{true, false, false, "", ""}));
    EXPECT_TRUE(g->status().enabled);
    EXPECT_FALSE(g->status().inForce);

    // The next start arms it again with a flush and a new token.
    ASSERT_TRUE(g->arm(channels));
    EXPECT_EQ(pf.stateFlushes, 2);
    EXPECT_EQ(pf.tokens, std::set<std::string>{"1001"});

    ASSERT_TRUE(g->release(true));
    EXPECT_EQ(saved(), ProtectionState{});
    EXPECT_TRUE(pf.tokens.empty());
}

TEST_F(GuardTest, HookIsCheckedBeforeEveryLoad) {
    auto g = make();
    ASSERT_TRUE(g->enable(channels));
    // Forgets the calls made by enable, so that the list below holds those of blockTunnel alone.
    pf.calls.clear();
    ASSERT_TRUE(g->blockTunnel());
    // The order is the rule: main ruleset, anchors and skipped interfaces are read first, then the
    // text is parsed with -n, and only then loaded. A load before these checks could put rules
    // where PF never reaches them.
    std::vector<std::string> want{"-sr", "-a com.apple -s Anchors", "-s Interfaces -v",
                                  "-n -a com.apple/000.Velor -f -", "-a com.apple/000.Velor -f -"};
    EXPECT_EQ(pf.calls, want);
}

TEST_F(GuardTest, RefusalsLeaveNothingLoaded) {
    struct Case {
        const char* name;
        std::function<void(FakePF&)> setup;
        std::string error;
    };
    std::vector<Case> cases{
        {"quick rule before the hook", [](FakePF& p) { p.mainRuleset = "pass out quick on en0 all\n" + p.mainRuleset; },
         "существующие правила PF могут обходить защиту; их изменение требуется отдельно"},
        {"foreign anchor first", [](FakePF& p) { p.anchors = "000.Aaa\n"; }, "перед защитой есть чужие правила PF"},
        {"no hook", [](FakePF& p) { p.mainRuleset = "block all\n"; }, "в PF нет стандартной точки подключения защиты"},
        {"skipped en0", [](FakePF& p) { p.interfaces = "lo0 (skip)\nen0 (skip)\n"; },
         "PF пропускает сетевой интерфейс без проверки"},
        {"parse pass fails", [](FakePF& p) { p.failOn = "-n -a com.apple/000.Velor -f -"; }, "PF: exit status 1"},
    };
    for (const auto& c : cases) {
        FakePF fresh;
        // Each case starts with an untouched PF and, below, without a state file, so a refusal in
        // one cannot influence the next.
        pf = fresh;
        c.setup(pf);
        std::remove(path().c_str());
        auto g = make();
        auto r = g->enable(channels);
        // "ok" stands in for success, so an enable that wrongly succeeds shows up as a mismatch
        // instead of reading an error that is not there.
        EXPECT_EQ(r ? std::string("ok") : r.error().message, c.error) << c.name;
        EXPECT_EQ(pf.anchor, "") << c.name;
        EXPECT_TRUE(pf.tokens.empty()) << c.name;
        EXPECT_FALSE(g->status().inForce) << c.name;
    }
    EXPECT_EQ(make()->enable({}).error().message, "для защиты нужен проверенный профиль центра");
}

TEST_F(GuardTest, FailureInTheMiddleIsStillReleased) {
    auto g = make();
    // The flush comes after the rules are loaded and the token is taken, so failing it leaves the
    // guard half enabled.
    pf.failOn = "-F states";
    EXPECT_EQ(g->enable(channels).error().message, "PF: exit status 1");
    EXPECT_NE(pf.anchor, "");
    auto mid = saved();
    EXPECT_TRUE(mid.armed);
    // armed without active records exactly this point: something is loaded and has to be released,
    // but the protection is not complete. The token must already be in the file, or the later
    // release could not return it.
    EXPECT_FALSE(mid.active);
    EXPECT_EQ(mid.token, "1000");
    EXPECT_FALSE(g->status().inForce);
    pf.failOn.clear();
    ASSERT_TRUE(g->release(true));
    EXPECT_EQ(pf.anchor, "");
    EXPECT_TRUE(pf.tokens.empty());
    EXPECT_EQ(saved(), ProtectionState{});
}

TEST_F(GuardTest, NoTokenFromPF) {
    PfRunner inner = pf.runner();
    Guard g2(app, path(), [&](const std::string& in, const std::vector<std::string>& args) -> Result<std::string> {
        // Only the enable call is replaced; the other calls still reach the simulated PF.
        if (args == std::vector<std::string>{"-E"}) return std::string("pf already enabled\n");
        return inner(in, args);
    });
    EXPECT_EQ(g2.enable(channels).error().message,
              "PF не вернул ссылку включения; защита требует проверки администратором");
    // The failed enable stays on record as armed, since rules may already be loaded by then.
    EXPECT_TRUE(saved().armed);
}

TEST_F(GuardTest, TunnelNeedsOwnerAndArmedGuard) {
    auto g = make();
    EXPECT_EQ(g->allowOwnedTunnel(4242, channels, kEngineOwns).error().message, "защита не включена");
    ASSERT_TRUE(g->enable(channels));
    // The snapshot names 4242, so 4243 is refused, and the check after it shows that the anchor
    // still holds the blocking rules.
    EXPECT_EQ(g->allowOwnedTunnel(4243, channels, kEngineOwns).error().message,
              "системный интерфейс защиты принадлежит другому процессу");
    EXPECT_EQ(pf.anchor, *protectionRules(channels, false));
    ASSERT_TRUE(g->release(false));
    EXPECT_EQ(g->allowOwnedTunnel(4242, channels, kEngineOwns).error().message, "защита не включена");
}

// Without enable, these calls succeed but neither talk to PF nor create a state file.
TEST_F(GuardTest, ArmAndBlockDoNothingWhenOff) {
    auto g = make();
    ASSERT_TRUE(g->arm(channels));
    ASSERT_TRUE(g->blockTunnel());
    ASSERT_TRUE(g->release(false));
    EXPECT_TRUE(pf.calls.empty());
    EXPECT_FALSE(std::ifstream(path()).good());
}

TEST_F(GuardTest, ReleaseWhenOnlyEnabledRewritesTheFile) {
    test::writeFile(path(), R"({"enabled":true,"active":false,"armed":false})");
    auto g = make();
    ASSERT_TRUE(g->restore());
    // Enabled but not armed means that nothing is loaded, so restore only remembers the mark and
    // release has just the file to rewrite.
    EXPECT_TRUE(pf.calls.empty());
    EXPECT_TRUE(g->status().enabled);
    ASSERT_TRUE(g->release(true));
    EXPECT_TRUE(pf.calls.empty());
    EXPECT_EQ(saved(), ProtectionState{});
}

TEST_F(GuardTest, RestartWithTheTunnelOpenComesBackBlocked) {
    {
        auto g = make();
        ASSERT_TRUE(g->enable(channels));
        // The Guard goes away at the end of this block with the tunnel rule still in the anchor,
        // as after a sudden end of the service.
        ASSERT_TRUE(g->allowOwnedTunnel(4242, channels, kEngineOwns));
    }
    ASSERT_EQ(saved().token, "1000");
    auto g = make();
    ASSERT_TRUE(g->restore());
    // The tunnel's old owner cannot be relied on after a restart, so the blocking rules come back
    // until allowOwnedTunnel is called again.
    EXPECT_EQ(pf.anchor, *protectionRules(channels, false));
    EXPECT_EQ(pf.stateFlushes, 2);
    EXPECT_EQ(pf.tokens, std::set<std::string>{"1001"}) << "new token taken, old one released";
    EXPECT_EQ(saved(), (ProtectionState{true, true, true, *protectionRules(channels, false), "1001"}));
    EXPECT_TRUE(g->status().inForce);
}

TEST_F(GuardTest, RestoreWithoutFileOrUnarmed) {
    auto g = make();
    ASSERT_TRUE(g->restore());
    EXPECT_FALSE(g->status().enabled);
    EXPECT_TRUE(pf.calls.empty());
}

// A state that cannot be trusted keeps the Mac closed instead of ending the service.
TEST_F(GuardTest, DamagedStateStaysClosedAndCanBeCleared) {
    struct Case {
        const char* name;
        std::string file;
    };
    // The last two cases are valid JSON that contradicts itself or lacks the closing block rule;
    // they are treated like unreadable text. Even "enabled":false does not open the network there,
    // as the checks below expect enabled to be true.
    std::vector<Case> cases{
        {"not JSON", "{\"enabled\":tru"},
        {"wrong type", R"({"enabled":true,"armed":"yes"})"},
        {"armed rules without the final line", R"({"enabled":true,"active":true,"armed":true,"rules":"pass quick on lo0 all no state\n"})"},
        {"armed but not enabled", R"({"enabled":false,"active":true,"armed":true,"rules":"block drop quick all\n"})"},
    };
    for (const auto& c : cases) {
        pf = FakePF();
        test::writeFile(path(), c.file);
        auto g = make();
        ASSERT_TRUE(g->restore()) << c.name;
        EXPECT_EQ(pf.anchor, closedProtectionRules()) << c.name;
        EXPECT_TRUE(g->status().enabled) << c.name;
        EXPECT_TRUE(g->status().inForce) << c.name;
        // The closed rules are written back, which replaces the damaged file, so a further restart
        // finds a readable state.
        EXPECT_EQ(saved(), (ProtectionState{true, true, true, closedProtectionRules(), "1000"})) << c.name;

        // A fresh enable loads the channels' rules.
        ASSERT_TRUE(g->enable(channels)) << c.name;
        EXPECT_EQ(pf.anchor, *protectionRules(channels, false)) << c.name;

        // Switching protection off empties the anchor and rewrites the file.
        ASSERT_TRUE(g->release(true)) << c.name;
        EXPECT_EQ(pf.anchor, "") << c.name;
        EXPECT_TRUE(pf.tokens.empty()) << c.name;
        EXPECT_EQ(saved(), ProtectionState{}) << c.name;
    }
}

TEST_F(GuardTest, DamagedStateWithPFRefusingStaysEnabled) {
    test::writeFile(path(), "garbage");
    // Without the anchor hook even the closed rules cannot be loaded. restore still succeeds, and
    // the status tells the two apart: enabled, but not in force.
    pf.mainRuleset = "block all\n";
    auto g = make();
    ASSERT_TRUE(g->restore());
    EXPECT_TRUE(g->status().enabled);
    EXPECT_FALSE(g->status().inForce);
    pf.mainRuleset = FakePF().mainRuleset;
    ASSERT_TRUE(g->release(true));
    EXPECT_EQ(saved(), ProtectionState{});
}

TEST_F(GuardTest, ChannelsComeFromTheListAndTheVerifiedBootstrap) {
    // centerLink() is shared by the whole program, so its contents are copied here and put back
    // before the first ASSERT that could leave the test early.
    CenterLink keep = centerLink();
    Channel listed = node("198.51.100.7");
    app.cfg = std::make_shared<const Config>(Config{"", 0, 0, 0, {listed}});
    auto g = make();
    // The listed channel alone is not enough: if the bootstrap list cannot be checked, the whole
    // call fails.
    EXPECT_EQ(g->protectionChannels().error().message, "проверка начального списка недоступна");
    Channel boot = node("198.51.100.20");
    boot.ID = "center-boot";
    centerLink().bootstrapChannels = [&](App&) -> Result<std::vector<Channel>> { return std::vector<Channel>{boot}; };
    auto got = g->protectionChannels();
    centerLink() = keep;
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Channel>{listed, boot}));
}

// The protected interface is a real interface name: checked in a network
// namespace of our own, where the test can create a tun device called utun243.
TEST(ProtectedInterface, TakenOnceUtun243Exists) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    // The namespace change affects only the child, so the test program keeps its own network.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) _exit(10);
        ServiceApp app;
        // The runner is null because the interface check has to manage without PF.
        Guard g(app, "/nonexistent/protection.json", nullptr);
        if (!g.protectedInterfaceAvailable()) _exit(11);
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) _exit(12);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "utun243", IFNAMSIZ - 1);
        // The device lasts as long as fd stays open, which is why the child does not close it
        // before asking again.
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) _exit(12);
        auto r = g.protectedInterfaceAvailable();
        if (r || r.error().message != "интерфейс защиты занят; соединение не запущено") _exit(13);
        // _exit skips exit handlers and buffered output inherited from the parent; the result
        // travels in the exit status alone.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "network namespaces are not available here";
    if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "tun devices are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: taken before the device existed; 13: free with the device";
}

}  // namespace
}  // namespace velor
