// Another local user takes the engine's fixed ports before the owner
// connects, in a network namespace of the test's own, with the whole service
// and user helper: the connect fails saying that another program holds the
// port, the engine is stopped, and nothing carrying the engine's secret
// reaches the other user's listener. Once the ports are free the same connect
// works.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/tunnel/engine.h"
#include "sim/state.h"
#include "tests/support/lab_processes.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/port_squatter.h"
#include "tests/support/process.h"

namespace velor {
namespace {

constexpr uid_t kSquatOwner = 501;
constexpr uid_t kSquatter = 502;
constexpr uint16_t kSquatEnginePort = 24080;
constexpr uint16_t kSquatTrafficPort = 24090;  // the lab channels' traffic port
constexpr uint16_t kSquatCheckPort = 24110;    // the check entry of the one channel

std::string squatChannelsJSON() {
    return test::farLabChannelsJSON(kSquatEnginePort, {{"n1", "Узел один", 0, "one.test.velor.example", "pw-one"}});
}

bool squatDNSRedirected(const std::string& root) {
    auto st = sim::loadState(root);
    return st && st->DynamicStore.count("State:/Network/Service/velor/DNS") > 0;
}

// The service's journal lines of starts whose engine did not come up.
std::vector<std::string> notUpLines(const test::LabProcesses& p) {
    std::vector<std::string> out;
    for (auto& line : p.service.journalLines("daemon"))
        if (line.find("ядро_не_поднялось") != std::string::npos) out.push_back(line);
    return out;
}

// Its за_мс; -1 when it has none.
long waitedMs(const std::string& line) {
    auto at = line.find("за_мс=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + std::string("за_мс=").size()));
}

TEST(EnginePortSquat, AnotherUsersListenerGetsNoSecretAndTheConnectSaysSo) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(
                  [] {
                      struct Case {
                          const char* name;
                          bool entry, api, check;  // which ports the other user holds
                          int named;               // the port the failure names
                      } cases[] = {
                          {"every port", true, true, true, kSquatEnginePort},
                          {"the engine's entry only", true, false, false, kSquatEnginePort},
                          {"the local API only", false, true, false, kSquatTrafficPort},
                          {"the channel's check entry only", false, false, true, kSquatCheckPort},
                          {"the local API and the check entry", false, true, true, kSquatTrafficPort},
                      };
                      test::UserHelperHarness::Options u;
                      u.uid = kSquatOwner;
                      test::LabProcesses p(squatChannelsJSON(), u);
                      ASSERT_EQ(p.start(), "");
                      const std::string secret = test::readFile(p.user.stateDir() + "/engine.secret");
                      ASSERT_GE(secret.size(), 48u);

                      for (const auto& c : cases) {
                          SCOPED_TRACE(c.name);
                          std::unique_ptr<test::PortSquatter> entry, api, check;
                          if (c.entry) entry = std::make_unique<test::PortSquatter>(kSquatter, kSquatEnginePort);
                          if (c.api) api = std::make_unique<test::PortSquatter>(kSquatter, kSquatTrafficPort);
                          if (c.check) check = std::make_unique<test::PortSquatter>(kSquatter, kSquatCheckPort);
                          ASSERT_TRUE((!entry || entry->port() == kSquatEnginePort) && (!api || api->port() == kSquatTrafficPort) &&
                                      (!check || check->port() == kSquatCheckPort));
                          const size_t failedBefore = notUpLines(p).size();

                          auto connect = p.user.request("POST", "/connect");
                          EXPECT_EQ(connect.status, 502) << connect.body;
                          EXPECT_EQ(connect.body, portTakenText(c.named) + "\n");
                          auto st = p.user.status();
                          EXPECT_FALSE(st.value("running", true)) << st.dump();
                          EXPECT_EQ(st.value("message", ""), portTakenText(c.named)) << st.dump();
                          EXPECT_TRUE(test::eventually(
                              [&] { return test::childrenNamed(p.service.pid(), "netcore").empty(); },
                              std::chrono::seconds(10)))
                              << "the engine is stopped";
                          EXPECT_FALSE(squatDNSRedirected(p.service.root())) << "DNS left as it was";
                          EXPECT_TRUE(p.service.journalHas("daemon", {"команда_не_выполнена", "op=start", "занят"}));
                          // At once: the service's own account of the wait, not the whole ready limit.
                          auto failed = notUpLines(p);
                          ASSERT_EQ(failed.size(), failedBefore + 1);
                          EXPECT_LT(waitedMs(failed.back()), 8000) << failed.back();

                          for (auto* s : {entry.get(), api.get(), check.get()}) {
                              if (!s) continue;
                              auto haul = s->finish();
                              EXPECT_EQ(haul.bytes.find(secret), std::string::npos) << "the secret reached the other user";
                              EXPECT_EQ(haul.bytes, "") << "nothing at all was sent there";
                          }
                      }

                      // The ports free again: the same connect brings the engine up.
                      auto connect = p.user.request("POST", "/connect");
                      EXPECT_EQ(connect.status, 200) << connect.body << p.service.stderrText();
                      EXPECT_TRUE(p.user.status().value("running", false));
                      EXPECT_EQ(p.user.request("POST", "/stop").status, 200);
                  },
                  240),
              0);
}

}  // namespace
}  // namespace velor
