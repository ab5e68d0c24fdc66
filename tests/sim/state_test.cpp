/*
 * Checks that the model of the simulated Mac survives its JSON form and that changes to its file
 * are made completely or not at all. The JSON tests work in memory: everyFieldSet builds a state
 * that goes out through toJSON and back through fromJSON. The tests that change the file share one
 * root for the whole process, so each resets it first and then reads the result back through
 * sim.state(). Two of them change the file from many writers at once, first threads and then
 * separate macsim processes.
 */
#include "sim/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "tests/support/simroot.h"

namespace velor::sim {
namespace {

using test::processSimRoot;

struct StateSimRoot : ::testing::Environment {
    void SetUp() override { processSimRoot(); }
};
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const kStateSimEnv = ::testing::AddGlobalTestEnvironment(new StateSimRoot);

// A state in which every field differs from its default, so a field that one
// direction of the JSON form forgets shows up.
State everyFieldSet() {
    State s = defaultState();
    s.OS = {"macOS", "15.1", "24B83"};
    s.Users.push_back({501, "alice", "/Users/alice"});
    s.Services.push_back({"ABC", "VPN", "VPN (Other)", "utun3", false, {"10.0.0.53", "10.0.0.54"}});
    // Not a realistic tunnel: it is inactive and has an Ethernet address and a lease so that those
    // fields are filled as well.
    Interface utun;
    utun.Name = "utun243";
    utun.Flags = {"UP", "POINTOPOINT", "RUNNING", "MULTICAST"};
    utun.MTU = 1400;
    utun.Ether = "aa:bb:cc:dd:ee:ff";
    utun.IPv4 = {{"172.19.5.1", "255.255.255.252", "172.19.5.3", "172.19.5.2"}};
    utun.Active = false;
    utun.OwnerPid = 4242;
    utun.Lease = DHCPLease{"10.1.1.1", "10.1.1.254", {"10.1.1.2"}};
    s.Interfaces.push_back(utun);
    s.Routes.push_back({"1.1.1.1", "172.19.5.2", "utun243", "UGHS"});
    s.DynamicStore["State:/Network/Service/velor/DNS"] = {
        {"ServerAddresses", StoreValue::array({"203.0.113.53"})},
        {"SupplementalMatchDomains", StoreValue::array({""})},
        {"DomainName", StoreValue::text("corp.example")},
    };
    s.PF.Enabled = true;
    s.PF.References = {{"1000000001", 77}};
    s.PF.NextToken = 1000000002;
    s.PF.Anchors["com.apple/000.Velor"] = "pass quick on lo0 all\nblock drop all\n";
    s.PF.SkipInterfaces = {"lo0"};
    s.PF.StateFlushes = 3;
    s.Processes.push_back({4242, 0, "/Library/PrivilegedHelperTools/Velor/netcore", {"netcore", "run", "-c", "x"}});
    s.LaunchdJobs.push_back({"com.example.velor", "/Library/PrivilegedHelperTools/Velor/helper", {"helper", "-daemon"},
                             "/Library/LaunchDaemons/com.example.velor.plist", true, 99, 1, 123456});
    s.ToolOverrides.push_back({"/sbin/pfctl", {"-E"}, 1, "out", "err", 2});
    s.Prompt = {"fail", "Нет прав"};
    s.Signatures.push_back({std::string(64, 'a'), "com.example.tool", "TEAM123456"});
    return s;
}

TEST(StateJSON, RoundTripKeepsEveryField) {
    State s = everyFieldSet();
    nlohmann::json j = toJSON(s);
    auto back = fromJSON(j);
    ASSERT_TRUE(back) << back.error().what();
    // The comparison is between two JSON forms. A field that fromJSON passes over comes back as
    // its default and differs from j; one that toJSON leaves out is missing on both sides, which
    // is why values are also looked up by key below.
    EXPECT_EQ(toJSON(*back), j);
    // Spot checks that the JSON itself carries the values under their keys.
    EXPECT_EQ(j["interfaces"].back()["owner_pid"], 4242);
    EXPECT_EQ(j["dynamic_store"]["State:/Network/Service/velor/DNS"]["DomainName"], "corp.example");
    EXPECT_EQ(j["dynamic_store"]["State:/Network/Service/velor/DNS"]["ServerAddresses"][0], "203.0.113.53");
    EXPECT_EQ(j["packet_filter"]["anchors"]["com.apple/000.Velor"], "pass quick on lo0 all\nblock drop all\n");
    EXPECT_EQ(j["launchd_jobs"][0]["pid_start"], 123456);
    EXPECT_EQ(j["tool_overrides"][0]["times"], 2);
    EXPECT_EQ(j["admin_prompt"]["fail_text"], "Нет прав");
    EXPECT_EQ(j["code_signatures"][0]["team"], "TEAM123456");
}

TEST(StateJSON, MissingKeysTakeDefaults) {
    // Defaults here are those of an empty State, not of defaultState(): the service list stays
    // empty and the process list holds just the one given.
    auto s = fromJSON(nlohmann::json::parse(R"({"processes":[{"pid":5}]})"));
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(s->OS.ProductVersion, "14.5");
    ASSERT_EQ(s->Processes.size(), 1u);
    EXPECT_EQ(s->Processes[0].Pid, 5);
    EXPECT_TRUE(s->Services.empty());
}

TEST(StateJSON, RefusesTheWrongShape) {
    const char* bad[] = {
        R"([])",
        R"({"os":{"product_version":14}})",
        R"({"users":{}})",
        R"({"users":[5]})",
        R"({"interfaces":[{"mtu":"1500"}]})",
        R"({"dynamic_store":{"State:/x":{"ServerAddresses":[1]}}})",
        R"({"dynamic_store":{"State:/x":["a"]}})",
        R"({"packet_filter":{"anchors":{"com.apple/x":7}}})",
        R"({"routes":[{"destination":null,"gateway":3}]})",
    };
    // Each text is well-formed JSON with a value of the wrong type, so parse accepts it and the
    // refusal has to come from fromJSON as an error result, not an exception.
    for (const char* doc : bad) EXPECT_FALSE(fromJSON(nlohmann::json::parse(doc))) << doc;
}

TEST(StateFile, AFailedChangeWritesNothing) {
    const auto& sim = processSimRoot();
    sim.reset();
    // The callback edits its state before it fails, so the old version read back below shows that
    // the edit was dropped.
    Status st = modifyState(sim.path(), [](State& s) -> Status {
        s.OS.ProductVersion = "99";
        return fail("no");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "no");
    EXPECT_EQ(sim.state().OS.ProductVersion, "14.5");
}

TEST(StateFile, NoStateIsAnErrorThatSaysSo) {
    test::TempDir empty;
    auto s = loadState(empty.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, ENOENT);
    EXPECT_NE(s.error().what().find("install-root"), std::string::npos) << s.error().what();
}

TEST(StateFile, ConcurrentChangesInOneProcessAreAllKept) {
    const auto& sim = processSimRoot();
    sim.reset();
    {
        // jthread joins when it is destroyed, so the end of this block waits for every writer
        // before the state is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 15; ++i) {
                    Status st = modifyState(sim.path(), [&](State& s) -> Status {
                        // t * 100 with i below 15 keeps the pids distinct, from 1000 to 1714.
                        // Eight threads with 15 changes each give 120 flushes; two changes that
                        // started from the same old state would lose one.
                        s.Processes.push_back({1000 + t * 100 + i, 0, "/bin/t", {}});
                        ++s.PF.StateFlushes;
                        return {};
                    });
                    EXPECT_TRUE(st) << st.error().what();
                }
            });
    }
    State s = sim.state();
    EXPECT_EQ(s.PF.StateFlushes, 120u);
    EXPECT_EQ(s.Processes.size(), 121u);  // launchd and every one added
}

TEST(StateFile, ConcurrentMacsimRunsAreAllKept) {
    const auto& sim = processSimRoot();
    sim.reset();
    const int runs = 24;
    // Each slot starts as a failure and is written by one thread only, so the vector needs no lock
    // and a run that stored nothing is reported.
    std::vector<Result<platform::ToolOutput>> results(runs, fail("not run"));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < runs; ++i)
            threads.emplace_back([&, i] {
                std::string proc = R"({"pid":)" + std::to_string(2000 + i) + R"(,"path":"/bin/p"})";
                // The dash in /processes/- is the JSON Pointer form for the place after the last
                // element, so each run appends.
                results[i] = platform::runTool({"/usr/local/bin/macsim", {"state", "set", "/processes/-", proc}});
            });
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r->status, 0) << r->err;
    }
    State s = sim.state();
    for (int i = 0; i < runs; ++i) EXPECT_NE(s.process(2000 + i), nullptr) << "lost pid " << 2000 + i;
}

TEST(Users, AddUserRecordsAndCreatesTheHome) {
    const auto& sim = processSimRoot();
    sim.reset();
    ASSERT_TRUE(addUser(sim.path(), 502));
    ASSERT_TRUE(addUser(sim.path(), 501, "alice", "/Users/alice"));
    ASSERT_TRUE(addUser(sim.path(), 501, "alice", "/Users/alice2"));  // updated, not added twice
    EXPECT_FALSE(addUser(sim.path(), 503, "bob", "Users/bob"));
    State s = sim.state();
    ASSERT_NE(s.user(502), nullptr);
    EXPECT_EQ(s.user(502)->Name, "u502");
    EXPECT_EQ(s.user(502)->Home, "/Users/u502");
    ASSERT_NE(s.user(501), nullptr);
    EXPECT_EQ(s.user(501)->Home, "/Users/alice2");
    EXPECT_EQ(std::count_if(s.Users.begin(), s.Users.end(), [](const User& u) { return u.Uid == 501; }), 1);
    EXPECT_EQ(s.user(503), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(sim.host("/Users/u502").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 502u);
    }
}

}  // namespace
}  // namespace velor::sim
