// The simulated Mac's connection services and computer name, as scutil prints
// them and macsim sets them.
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "sim/connections.h"
#include "sim/install.h"
#include "sim/state.h"
#include "tests/support/simroot.h"

namespace velor::sim {
namespace {

using test::processSimRoot;

// Tests here share one simulated root for the process, so SetUp resets it first: connections or a
// name set by one test would otherwise reach the next.
class Connections : public ::testing::Test {
protected:
    const test::SimRoot& sim = processSimRoot();
    void SetUp() override { sim.reset(); }

    platform::ToolOutput run(const std::string& tool, std::vector<std::string> args) {
        auto r = platform::runTool({tool, std::move(args)});
        // A tool that cannot be started is recorded as a failure and yields an empty result, so
        // the test goes on. A non-zero exit is not such an error: it comes back in status.
        EXPECT_TRUE(r) << r.error().what();
        return r ? *r : platform::ToolOutput{};
    }
    platform::ToolOutput macsim(std::vector<std::string> args) { return run(kMacsimPath, std::move(args)); }
    platform::ToolOutput scutil(std::vector<std::string> args) { return run("/usr/sbin/scutil", std::move(args)); }
};

TEST_F(Connections, ListInTheSystemLayout) {
    sim.modify([](State& s) {
        // Each row gives id, name, kind, provider, status and whether it is enabled. The rows
        // differ in kind, status and enabled mark, so each variation of the line is printed.
        s.Connections = {
            {"5E8B27C1-0F3D-4A5B-9C2E-7D1F6A3B8E40", "Example VPN", "VPN", "org.example.tunnel", "Connected", true},
            {"A1", "Офис L2TP", "PPP", "L2TP", "Disconnected", true},
            {"B2", "Off", "VPN", "org.example.off", "Connecting", false},
        };
    });
    auto r = scutil({"--nc", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The status is padded to 17 columns: "(Connected)" is 11 characters and gets 6 spaces,
    // "(Disconnected)" is 14 and gets 3. The Cyrillic name is padded by its characters, not by its
    // larger byte count.
    EXPECT_EQ(r.out,
              "Available network connection services in the current set (*=enabled):\n"
              "* (Connected)      5E8B27C1-0F3D-4A5B-9C2E-7D1F6A3B8E40 VPN (org.example.tunnel) \"Example VPN\"                   [VPN/org.example.tunnel]\n"
              "* (Disconnected)   A1 PPP --> L2TP \"Офис L2TP\"                     [PPP/L2TP]\n"
              "  (Connecting)     B2 VPN (org.example.off) \"Off\"                           [VPN/org.example.off]\n");

    // Nothing configured: the header alone. Other --nc calls are not simulated.
    sim.reset();
    EXPECT_EQ(scutil({"--nc", "list"}).out, "Available network connection services in the current set (*=enabled):\n");
    EXPECT_EQ(scutil({"--nc", "status", "x"}).status, 64);
}

TEST_F(Connections, MacsimSetsThem) {
    EXPECT_EQ(macsim({"vpn", "set", "S1", "Connected", "org.example.a", "A VPN"}).status, 0);
    EXPECT_EQ(macsim({"vpn", "set", "S2", "Disconnected", "org.example.b", "B VPN"}).status, 0);
    EXPECT_EQ(macsim({"vpn", "set", "S2", "Connected"}).status, 0);  // an existing one keeps its provider and name
    EXPECT_EQ(macsim({"vpn", "set", "S1", "Disconnected"}).status, 0);
    // S1 was changed last yet is still at index 0: setting an existing id edits it in place and
    // keeps the order.
    State s = sim.state();
    ASSERT_EQ(s.Connections.size(), 2u);
    EXPECT_EQ(s.Connections[0].Status, "Disconnected");
    EXPECT_EQ(s.Connections[1].Status, "Connected");
    EXPECT_EQ(s.Connections[1].SubType, "org.example.b");
    EXPECT_EQ(s.Connections[1].Name, "B VPN");
    EXPECT_EQ(macsim({"vpn", "list"}).out, scutil({"--nc", "list"}).out);

    const std::vector<std::string> refused[] = {
        {"vpn", "set", "S3", "Connected"},                      // new, without provider and name
        {"vpn", "set", "S1", "Up"},                             // no such state
        {"vpn", "set", "two words", "Connected", "p", "n"},     // an id is one token
        {"vpn", "remove", "S9"},
        {"vpn"},
        {"vpn", "set"},
    };
    // The row {"vpn"} has no second word, hence the size check before args[1] is printed.
    for (const auto& args : refused) EXPECT_NE(macsim(args).status, 0) << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(macsim({"vpn", "remove", "S1"}).status, 0);
    // Two services less S1 leaves one, which also shows that the refused S3 and "two words" were
    // not added.
    EXPECT_EQ(sim.state().Connections.size(), 1u);
}

TEST_F(Connections, ComputerName) {
    auto unset = scutil({"--get", "ComputerName"});
    // The "not set" text goes to standard output, so a caller must look at the status and not at
    // whether anything was printed.
    EXPECT_EQ(unset.status, 1);
    EXPECT_EQ(unset.out, "ComputerName: not set\n");
    // The value is parsed as JSON, so the quotes inside the raw string are part of the argument.
    EXPECT_EQ(macsim({"state", "set", "/computer_name", R"("Мой Mac")"}).status, 0);
    auto set = scutil({"--get", "ComputerName"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "Мой Mac\n");
    EXPECT_EQ(scutil({"--get", "HostName"}).status, 1);  // not set
    // A missing key name is a usage error, kept apart from the 1 given for a key without a value.
    EXPECT_EQ(scutil({"--get"}).status, 64);
}

TEST_F(Connections, StateKeepsThemAndRefusesWrongShapes) {
    State s = defaultState();
    s.Connections = {{"X", "Name", "VPN", "org.example.x", "Connected", false}};
    s.ComputerName = "Mac-1";
    auto back = fromJSON(toJSON(s));
    ASSERT_TRUE(back) << back.error().what();
    ASSERT_EQ(back->Connections.size(), 1u);
    EXPECT_EQ(back->Connections[0].Id, "X");
    EXPECT_FALSE(back->Connections[0].Enabled);
    EXPECT_EQ(back->ComputerName, "Mac-1");
    // Each row breaks the shape at another depth: the list, an entry, a field of an entry, and a
    // plain top-level field.
    for (const char* bad : {R"({"vpn_connections": {}})", R"({"vpn_connections": [1]})",
                            R"({"vpn_connections": [{"id": 1}]})", R"({"computer_name": 5})"})
        EXPECT_FALSE(fromJSON(nlohmann::json::parse(bad))) << bad;
}

}  // namespace
}  // namespace velor::sim
