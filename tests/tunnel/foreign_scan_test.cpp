// The scan for other VPN clients against the simulated Mac's netstat and ps.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "helper/app.h"
#include "helper/journal.h"
#include "helper/tunnel/foreign_scan.h"
#include "tests/helper/journal_support.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/simnet.h"

namespace velor {
namespace {

using Strings = std::vector<std::string>;

const std::string kOther = "/Applications/Other VPN.app/Contents/MacOS/othervpn";
const std::string kWireguard = "/Applications/Some VPN.app/Contents/MacOS/wireguard-go";

// mergePaths flattens the lists into one sorted list: the empty text and the second "/a" go, which
// leaves "/a", "/b", "/c". newPaths keeps what its first list has and its second lacks, so "/z",
// known but not seen this time, must not turn up as new.
TEST(ForeignScanPaths, MergeAndNew) {
    EXPECT_EQ(mergePaths({{"/b", "", "/a"}, {"/a", "/c"}, {}}), (Strings{"/a", "/b", "/c"}));
    EXPECT_TRUE(mergePaths({}).empty());
    EXPECT_EQ(newPaths({"/a", "/b", "/c"}, {"/b"}), (Strings{"/a", "/c"}));
    EXPECT_TRUE(newPaths({"/a"}, {"/a", "/z"}).empty());
}

// The owners list is the source of the simulated netstat answer, so a change to it counts only
// once listSockets() has run. The first scan of each test can already meet kOther, because the
// constructor lists that client next to the engine. run is built from sim and therefore has to be
// declared after it.
class ForeignScan : public testing::Test {
protected:
    ForeignScan() {
        sim.modify([](sim::State& s) { s = test::tunnelledNetwork(); });
        owners = {{test::kEnginePid, "netcore"}, {test::kOtherVPNPid, "othervpn"}};
        listSockets();
        log = Journal::open(dir / "logs", "helper");
    }
    // The kernel-control sockets netstat -anv lists: one per utun owner.
    void listSockets() {
        std::string out = "Active kernel control sockets\n";
        int unit = 1;
        // Units count up from 1 and the owner field has the form name:pid. With pid 900 added as
        // the third owner, its line reads "kctl 0 0 0 0 wireguard-go:900 3 1
        // com.apple.net.utun_control".
        for (const auto& [pid, name] : owners)
            out += "kctl 0 0 0 0 " + name + ":" + std::to_string(pid) + " " + std::to_string(unit++) +
                   " 1 com.apple.net.utun_control\n";
        sim.modify([&](sim::State& s) {
            // The earlier answer goes first, so repeated calls do not leave a stale socket list
            // beside the new one.
            std::erase_if(s.ToolOverrides, [](const sim::ToolOverride& o) { return o.Tool == "/usr/sbin/netstat"; });
            s.ToolOverrides.push_back({"/usr/sbin/netstat", {"-anv"}, 0, out, ""});
        });
    }
    // Another utun owned by a process at path.
    void addOwner(int pid, const std::string& path) {
        // An empty path leaves the process table alone: netstat then names a pid that ps cannot
        // find.
        if (!path.empty()) sim.modify([&](sim::State& s) { s.Processes.push_back({pid, 501, path, {path}}); });
        owners.emplace_back(pid, path.empty() ? "gone" : path.substr(path.rfind('/') + 1));
        listSockets();
    }
    void removeOwner(int pid) {
        std::erase_if(owners, [&](const auto& o) { return o.first == pid; });
        sim.modify([&](sim::State& s) { std::erase_if(s.Processes, [&](const sim::Process& p) { return p.Pid == pid; }); });
        listSockets();
    }
    std::vector<std::pair<int, std::string>> owners;
    Strings pass() { return foreignScanPass(dir.path(), test::kEnginePath, run, log.get()); }
    Strings found() {
        Strings out;
        // The cut after the first space drops the leading field of the line, so expected texts
        // begin with the level, "info".
        for (const auto& l : test::journalLines(dir / "logs", "helper"))
            if (l.find("найден_чужой_vpn") != std::string::npos) out.push_back(l.substr(l.find(' ') + 1));
        return out;
    }

    const test::SimRoot sim;
    const toolRunner run = test::toolsOf(sim);
    test::TempDir dir;
    std::shared_ptr<Journal> log;
};

TEST_F(ForeignScan, NewClientIsJournalledOnceAndKept) {
    addOwner(900, kWireguard);
    EXPECT_EQ(pass(), (Strings{kOther, kWireguard}));
    EXPECT_EQ(learnedVPNClients(dir.path()), (Strings{kOther, kWireguard}));
    EXPECT_EQ(found(), Strings{"info найден_чужой_vpn пути=\"" + kOther + "," + kWireguard + "\""});

    struct stat a {};
    ASSERT_EQ(::stat(foreignVPNFile(dir.path()).c_str(), &a), 0);
    EXPECT_EQ(a.st_mode & 0777, 0644u);
    // The second pass finds the same two clients. It must report nothing new, add no journal line
    // and keep the inode, which a replaced file would change.
    EXPECT_TRUE(pass().empty());
    struct stat b {};
    ASSERT_EQ(::stat(foreignVPNFile(dir.path()).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "an unchanged list was written again";
    EXPECT_EQ(found().size(), 1u);

    // The client stops: it stays listed.
    removeOwner(900);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(learnedVPNClients(dir.path()), (Strings{kOther, kWireguard}));
}

TEST_F(ForeignScan, OwnAndSystemOwnersAreNotListed) {
    addOwner(901, "/usr/sbin/racoon");
    addOwner(902, "/System/Library/Frameworks/NetworkExtension.framework/PlugIns/agent");
    addOwner(903, "/Library/PrivilegedHelperTools/Velor/netcore");
    addOwner(904, "");  // ended before ps was asked
    // Only the client from the fixture is left: two owners lie in system folders, one in the
    // helper's own folder, and one has no path.
    EXPECT_EQ(pass(), Strings{kOther});
    EXPECT_EQ(learnedVPNClients(dir.path()), Strings{kOther});
}

TEST_F(ForeignScan, NoOwnersLeavesOnlyThePatterns) {
    owners.clear();
    listSockets();
    EXPECT_TRUE(pass().empty());
    EXPECT_TRUE(found().empty());
    EXPECT_TRUE(learnedVPNClients(dir.path()).empty());
    std::string text = test::readFile(foreignVPNFile(dir.path()));
    EXPECT_NE(text.find("process_path_regex"), std::string::npos);
    // The closing quote matters: without it the search would also match process_path_regex, which
    // is in the file.
    EXPECT_EQ(text.find("\"process_path\""), std::string::npos);
}

TEST_F(ForeignScan, FailingToolsFindNothingAndForgetNothing) {
    ASSERT_TRUE(saveVPNClients(dir.path(), {kWireguard}));
    // The failing answer goes in front of the fixture's good one for the same arguments; otherwise
    // the pass would still find kOther.
    sim.modify([](sim::State& s) { s.ToolOverrides.insert(s.ToolOverrides.begin(), {"/usr/sbin/netstat", {"-anv"}, 1, "", "netstat: failed\n"}); });
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(learnedVPNClients(dir.path()), Strings{kWireguard});
}

TEST_F(ForeignScan, LoopEndsWhenStopped) {
    ManualClock clock;
    ScopedClock use(clock);
    UserApp app;
    app.stateDir = dir.path();
    app.enginePath = test::kEnginePath;
    std::stop_source stop;
    // The checks below use EXPECT, because an early return would destroy a thread that is still
    // joinable and end the whole test program.
    std::thread t([&] { foreignVPNLoop(app, stop.get_token(), run); });
    // Once the loop sleeps on the manual clock its first pass is over, so the file can be read
    // without a race.
    clock.waitForSleepers(1);
    EXPECT_EQ(learnedVPNClients(dir.path()), Strings{kOther});
    addOwner(900, kWireguard);
    clock.advance(kForeignScanPace);
    // Advancing the clock only wakes the loop; the second pass runs on its own thread, hence the
    // wait in real time.
    test::within(std::chrono::seconds(5), [&] { return learnedVPNClients(dir.path()).size() >= 2; });
    EXPECT_EQ(learnedVPNClients(dir.path()), (Strings{kOther, kWireguard}));
    stop.request_stop();
    t.join();
}

}  // namespace
}  // namespace velor
