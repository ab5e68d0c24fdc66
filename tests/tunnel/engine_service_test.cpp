// The engine's life in the system service as a process, with the real netcore
// on the service's simulated Mac. Each test runs in a network namespace of its
// own, so the engine's fixed ports never meet another test's.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "helper/tunnel/pf_rules.h"
#include "sim/state.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::ServiceHarness;

const std::string kServiceAnchor = "com.apple/000.Velor";

class EngineService : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs commands as other users";
        VELOR_REQUIRE_NETNS();
    }
};

// The engine at the path the service is told, and a user at the console for
// the service to bind to on the first start.
void placeEngine(ServiceHarness& svc) {
    svc.setConsoleOwner(501);
    std::filesystem::create_symlink(test::binDir() + "/netcore", svc.path("/Library/PrivilegedHelperTools/Velor/netcore"));
}

sim::State state(const ServiceHarness& svc) {
    auto s = sim::loadState(svc.root());
    if (!s) ADD_FAILURE() << s.error().what();
    return s ? *s : sim::State{};
}

bool ourDNSKeys(const sim::State& s) {
    for (const auto& [key, d] : s.DynamicStore)
        if (key.rfind("State:/Network/Service/velor", 0) == 0) return true;
    return false;
}

nlohmann::json start(int index) { return {{"op", "start"}, {"index", index}, {"secret", std::string(48, 'a')}}; }

TEST_F(EngineService, StartSelectAndStopRedirectAndRestoreDNS) {
    EXPECT_EQ(test::runInNetns([] {
                  ServiceHarness svc;
                  ASSERT_TRUE(svc.running()) << svc.stderrText();
                  placeEngine(svc);
                  auto ex = svc.command(0, start(0));
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw << svc.stderrText();
                  EXPECT_EQ(ex.reply["running"], true);
                  auto s = state(svc);
                  ASSERT_EQ(s.DynamicStore.count("State:/Network/Service/velor/DNS"), 1u);
                  EXPECT_TRUE(svc.journalHas("daemon", {" info ядро_готово канал=lab-quic"}));

                  ex = svc.command(0, nlohmann::json{{"op", "select"}, {"index", 1}});
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw;
                  EXPECT_EQ(ex.reply["active"], 1);
                  EXPECT_TRUE(svc.journalHas("daemon", {" info канал_переключён_в_ядре с=lab-quic на=lab-tls"}));

                  ex = svc.command(0, nlohmann::json{{"op", "stop"}, {"index", 0}});
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw;
                  EXPECT_EQ(ex.reply["running"], false);
                  EXPECT_TRUE(svc.journalHas("daemon", {" info ядро_завершилось канал=lab-quic", "по_команде=true"}));
                  // Protection off: nothing of ours is left loaded.
                  s = state(svc);
                  EXPECT_FALSE(ourDNSKeys(s));
                  EXPECT_EQ(s.PF.Anchors.count(kServiceAnchor), 0u);
                  EXPECT_TRUE(s.PF.References.empty());

                  ex = svc.command(0, nlohmann::json{{"op", "select"}, {"index", 1}});
                  EXPECT_EQ(ex.reply["error"], "ядро не запущено");
              }),
              0);
}

TEST_F(EngineService, TermOfTheServiceStopsTheEngineAndRestoresDNS) {
    EXPECT_EQ(test::runInNetns([] {
                  ServiceHarness svc;
                  placeEngine(svc);
                  auto ex = svc.command(0, start(0));
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw << svc.stderrText();
                  ASSERT_TRUE(ourDNSKeys(state(svc)));
                  EXPECT_EQ(svc.stop(SIGTERM), 0);
                  EXPECT_FALSE(ourDNSKeys(state(svc)));
                  EXPECT_TRUE(svc.journalHas("daemon", {" info ядро_завершилось", "по_команде=true"}));
                  EXPECT_TRUE(svc.journalHas("daemon", {" info dns_системы_возвращён"}));
                  EXPECT_EQ(state(svc).PF.Anchors.count(kServiceAnchor), 0u);
              }),
              0);
}

// The pid of the engine the journal last saw admitted; 0 when none.
pid_t admittedEngine(const ServiceHarness& svc) {
    pid_t pid = 0;
    for (const auto& line : svc.journalLines("daemon")) {
        if (line.find(" info ядро_готово ") == std::string::npos) continue;
        auto at = line.find(" pid=");
        if (at != std::string::npos) pid = static_cast<pid_t>(std::stol(line.substr(at + 5)));
    }
    return pid;
}

using test::processRuns;

// A service killed outright takes its engine with it: the next service's
// engine gets the ports, and nothing left over answers for it.
TEST_F(EngineService, KilledServiceLeavesNoEngineBehind) {
    EXPECT_EQ(test::runInNetns([] {
                  ServiceHarness svc;
                  placeEngine(svc);
                  auto ex = svc.command(0, start(0));
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw << svc.stderrText();
                  pid_t first = admittedEngine(svc);
                  ASSERT_GT(first, 0);
                  ASSERT_TRUE(processRuns(first));

                  EXPECT_EQ(svc.stop(SIGKILL), -1);
                  test::within(std::chrono::seconds(5), [&] { return !processRuns(first); });
                  EXPECT_FALSE(processRuns(first)) << "the engine outlived its service";

                  ASSERT_TRUE(svc.start()) << svc.stderrText();
                  ex = svc.command(0, start(1));
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw << svc.stderrText();
                  EXPECT_EQ(ex.reply["running"], true);
                  pid_t second = admittedEngine(svc);
                  EXPECT_NE(second, first);
                  auto status = svc.commandOp(0, "status");
                  EXPECT_EQ(status.reply["running"], true);
                  EXPECT_EQ(status.reply["active"], 1);
                  EXPECT_TRUE(processRuns(second));
                  EXPECT_FALSE(processRuns(first));
              }),
              0);
}

// A start that arrives while the service is stopping on SIGTERM (its socket
// answers until the engine has ended) is served, and its engine is stopped
// too before the service exits: nothing of the tunnel is left, DNS included.
// The engine here is netcore under a shell that, once signalled, ends only
// when the test lets it, which holds the service in its stop meanwhile.
TEST_F(EngineService, AStartDuringTheStopOnTermLeavesNoEngineBehind) {
    EXPECT_EQ(test::runInNetns([] {
                  ServiceHarness svc;
                  svc.setConsoleOwner(501);
                  const std::string letEnd = svc.workDir() + "/let-the-engine-end";
                  test::writeFile(svc.enginePath(), "#!/bin/sh\n"
                                                    "trap 'until [ -e \"" + letEnd + "\" ]; do sleep 0.05; done; wait; exit 0' TERM\n" +
                                                        test::binDir() + "/netcore \"$@\" &\n"
                                                        "wait\n");
                  ::chmod(svc.enginePath().c_str(), 0755);
                  auto ex = svc.command(0, start(0));
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw << svc.stderrText();
                  pid_t first = admittedEngine(svc);
                  ASSERT_GT(first, 0);

                  ::kill(svc.pid(), SIGTERM);
                  ASSERT_TRUE(test::within(std::chrono::seconds(5), [&] {
                      return svc.journalHas("daemon", {" info ядро_остановка", "pid=" + std::to_string(first)});
                  }));
                  ex = svc.command(0, start(1));
                  test::writeFile(letEnd, "");
                  ASSERT_TRUE(ex.replied) << ex.raw << svc.stderrText();
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw << svc.stderrText();
                  pid_t second = admittedEngine(svc);
                  ASSERT_GT(second, 0);
                  ASSERT_NE(second, first);

                  EXPECT_EQ(svc.waitExit(), 0) << svc.stderrText();
                  EXPECT_FALSE(ourDNSKeys(state(svc)));
                  EXPECT_TRUE(svc.journalHas("daemon", {" info ядро_завершилось канал=lab-tls", "по_команде=true"}));
                  EXPECT_FALSE(processRuns(second));
              }),
              0);
}

// An armed guard stays loaded when the service ends: the Mac is blocked until
// the service runs again, which arms it afresh and lets the old reference go.
TEST_F(EngineService, ArmedGuardHoldsAcrossARestart) {
    EXPECT_EQ(test::runInNetns([] {
                  ServiceHarness::Options o;
                  o.start = false;
                  ServiceHarness svc(o);
                  std::filesystem::create_directories(svc.stateDir());
                  std::string rules = closedProtectionRules();
                  test::writeFile(svc.stateDir() + "/protection.json",
                                  encodeProtectionState({true, true, true, rules, ""}));
                  ASSERT_TRUE(svc.start()) << svc.stderrText();
                  auto ex = svc.commandOp(0, "status");
                  EXPECT_EQ(ex.reply["protected"], true);
                  EXPECT_EQ(ex.reply["protection_armed"], true);
                  auto s = state(svc);
                  EXPECT_EQ(s.PF.Anchors[kServiceAnchor], rules);
                  ASSERT_EQ(s.PF.References.size(), 1u);
                  std::string first = s.PF.References[0].Token;

                  EXPECT_EQ(svc.stop(SIGTERM), 0);
                  s = state(svc);
                  EXPECT_EQ(s.PF.Anchors[kServiceAnchor], rules) << "blocked while no service runs";
                  EXPECT_EQ(s.PF.References.size(), 1u);

                  ASSERT_TRUE(svc.start()) << svc.stderrText();
                  s = state(svc);
                  ASSERT_EQ(s.PF.References.size(), 1u);
                  EXPECT_NE(s.PF.References[0].Token, first);
                  EXPECT_EQ(s.PF.Anchors[kServiceAnchor], rules);

                  ex = svc.command(0, nlohmann::json{{"op", "protection"}, {"index", 0}});
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw;
                  s = state(svc);
                  EXPECT_EQ(s.PF.Anchors.count(kServiceAnchor), 0u);
                  EXPECT_TRUE(s.PF.References.empty());
                  EXPECT_FALSE(s.PF.Enabled);
              }),
              0);
}

// A damaged protection.json no longer stops the service (which would leave
// the rules loaded and restart it over and over): it runs closed and can be
// switched off.
TEST_F(EngineService, DamagedProtectionStateKeepsTheServiceRunningClosed) {
    EXPECT_EQ(test::runInNetns([] {
                  ServiceHarness::Options o;
                  o.start = false;
                  ServiceHarness svc(o);
                  std::filesystem::create_directories(svc.stateDir());
                  test::writeFile(svc.stateDir() + "/protection.json",
                                  R"({"enabled":true,"active":true,"armed":true,"rules":"pass quick on utun243 all no state\n"})");
                  ASSERT_TRUE(svc.start()) << svc.stderrText();
                  EXPECT_TRUE(svc.journalHas("daemon", {" error состояние_защиты_повреждено", "повреждено состояние защиты PF"}));
                  auto ex = svc.commandOp(0, "status");
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw;
                  EXPECT_EQ(ex.reply["protected"], true);
                  EXPECT_EQ(ex.reply["protection_armed"], true);
                  EXPECT_EQ(state(svc).PF.Anchors[kServiceAnchor], closedProtectionRules());

                  ex = svc.command(0, nlohmann::json{{"op", "protection"}, {"index", 0}});
                  ASSERT_EQ(ex.reply.value("ok", false), true) << ex.raw;
                  EXPECT_EQ(ex.reply["protected"], false);
                  EXPECT_EQ(state(svc).PF.Anchors.count(kServiceAnchor), 0u);
                  EXPECT_EQ(test::readFile(svc.stateDir() + "/protection.json"), R"({"enabled":false,"active":false,"armed":false})");
                  EXPECT_TRUE(svc.running());
              }),
              0);
}

}  // namespace
}  // namespace velor
