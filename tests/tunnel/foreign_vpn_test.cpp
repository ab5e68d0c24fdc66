/*
 * Checks how paths of other VPN clients are stored in a rules file, read back, and gathered from
 * process ids. The storage tests save into a temporary folder and compare bytes, mode and inode,
 * because an unchanged list must leave the file untouched. Reading is lenient where writing is
 * strict: damaged content yields fewer paths or none, while a failed write returns an error. The
 * owner tests replace netstat and ps with FakeTools, which answers from maps and records each
 * command line, so they can also check which tools were asked.
 */
#include "helper/tunnel/foreign_vpn.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"
#include "tests/tunnel/golden.h"

namespace velor {
namespace {

const std::string kForeignWireguard = "/Applications/Some VPN.app/Contents/MacOS/wireguard-go";
const std::string kOpenVPN = "/Applications/Туннель.app/Contents/Resources/openvpn-2.6";

// A failed stat is reported but does not stop the test; the caller then gets a zeroed struct, so
// its mode and inode checks mean nothing.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The order of a directory listing is unspecified, so comparisons with this result hold only for
// folders with at most one entry.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// An empty list still gives a file, with the patterns alone. The second save replaces it, and its
// paths are deliberately passed out of alphabetical order.
TEST(ForeignVPNFile, GoldenBytes) {
    test::TempDir dir;
    ASSERT_TRUE(saveVPNClients(dir.path(), {}));
    test::expectGolden("foreign-vpn-patterns.json", test::readFile(foreignVPNFile(dir.path())));
    ASSERT_TRUE(saveVPNClients(dir.path(), {kOpenVPN, kForeignWireguard}));
    test::expectGolden("foreign-vpn-learned.json", test::readFile(foreignVPNFile(dir.path())));
}

TEST(ForeignVPNFile, WrittenOnlyWhenTheBytesChange) {
    test::TempDir dir;
    const std::string path = foreignVPNFile(dir.path());
    // With this mask a file created with mode 0644 would end up as 0600, so the check below shows
    // that the mode does not depend on the caller's umask. The old mask is put back before the
    // first assertion, since a failure there would leave it in force for later tests.
    mode_t old = ::umask(077);
    Status first = saveVPNClients(dir.path(), {kForeignWireguard});
    ::umask(old);
    ASSERT_TRUE(first) << first.error().message;
    struct stat a = statOf(path);
    EXPECT_EQ(a.st_mode & 0777, 0644u);

    ASSERT_TRUE(saveVPNClients(dir.path(), {kForeignWireguard}));
    struct stat b = statOf(path);
    // Equal inodes show that the second save did not put a new file in place of the old one.
    EXPECT_EQ(a.st_ino, b.st_ino) << "unchanged content was written again";

    ASSERT_TRUE(saveVPNClients(dir.path(), {kForeignWireguard, kOpenVPN}));
    EXPECT_EQ(learnedVPNClients(dir.path()), (std::vector<std::string>{kForeignWireguard, kOpenVPN}));
    EXPECT_EQ(statOf(path).st_mode & 0777, 0644u);
    // The single entry proves that no temporary file stays behind after three saves, one of which
    // changed nothing.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"foreign-vpn.json"});
}

TEST(ForeignVPNFile, WriteErrorsAreReportedAndLeaveNothingBehind) {
    test::TempDir dir;
    Status missing = saveVPNClients(dir / "absent", {kForeignWireguard});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos) << missing.error().message;

    // A folder where the file should be: the rename fails and the temporary goes.
    std::filesystem::create_directory(foreignVPNFile(dir.path()));
    Status blocked = saveVPNClients(dir.path(), {kForeignWireguard});
    ASSERT_FALSE(blocked);
    // The one entry left is the blocking folder itself.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"foreign-vpn.json"});
}

// Damage is confined to the smallest part: a broken document gives no paths, but a bad rule or a
// bad entry is skipped and its neighbours still count. In the last case 7, null, the rule with a
// plain text and the rule that is no object all drop out, leaving "/a", "/b", "/d". Duplicates and
// file order are kept, as "/b", "/a", "/c", "/a" shows; sorting is not the reader's job.
TEST(ForeignVPNFile, LearnedPathsAreReadLeniently) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no file", nullptr, {}},
        {"not JSON", "{\"version\":3,\"rules\":[", {}},
        {"not an object", "[1,2]", {}},
        {"rules not a list", R"({"version":3,"rules":{"process_path":["/a"]}})", {}},
        {"patterns only", R"({"version":3,"rules":[{"process_path_regex":["/openconnect$"]}]})", {}},
        {"paths of every rule in file order",
         R"({"rules":[{"process_path":["/b","/a"]},{"process_path_regex":["x"]},{"process_path":["/c","/a"]}]})",
         {"/b", "/a", "/c", "/a"}},
        {"entries that are not texts are passed over",
         R"({"rules":[{"process_path":["/a",7,null,"/b"]},{"process_path":"/c"},"rule",{"process_path":["/d"]}]})",
         {"/a", "/b", "/d"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::TempDir dir;
        if (tc.content) test::writeFile(foreignVPNFile(dir.path()), tc.content);
        EXPECT_EQ(learnedVPNClients(dir.path()), tc.want);
    }
}

// Load followed by save acts as an upgrade: "/x/vpn" survives, while version 2 and the pattern
// "/old$" are replaced. The expected bytes come from a fresh save in another folder, so this test
// need not change when the patterns do.
TEST(ForeignVPNFile, SavingWhatWasLearnedRestoresTheCurrentPatterns) {
    test::TempDir dir;
    test::writeFile(foreignVPNFile(dir.path()),
                    R"({"version":2,"rules":[{"process_path":["/x/vpn"]},{"process_path_regex":["/old$"]}]})");
    ASSERT_TRUE(saveVPNClients(dir.path(), learnedVPNClients(dir.path())));
    std::string want;
    {
        test::TempDir fresh;
        ASSERT_TRUE(saveVPNClients(fresh.path(), {"/x/vpn"}));
        want = test::readFile(foreignVPNFile(fresh.path()));
    }
    EXPECT_EQ(test::readFile(foreignVPNFile(dir.path())), want);
}

// ---------------------------------------------------------------------------
// utun owners

// Answers ps for known ids and records every tool run.
struct FakeTools {
    std::map<int, std::string> comm;  // pid -> ps output
    std::map<int, int> exitStatus;    // pid -> ps exit status, 0 when absent
    bool netstatFails = false;
    std::vector<std::string> runs;

    toolRunner runner() {
        // The lambda keeps a pointer to this object, so the FakeTools must outlive every runner
        // taken from it.
        return [this](const platform::ToolRun& r) -> Result<platform::ToolOutput> {
            std::string line = r.path;
            for (const auto& a : r.args) line += " " + a;
            // Recorded before any answer is chosen, so failed and unexpected calls show up in runs
            // too.
            runs.push_back(line);
            if (r.path == "/usr/sbin/netstat") {
                if (netstatFails) return fail("fork/exec /usr/sbin/netstat: no such file or directory");
                return platform::ToolOutput{0, 0, "", ""};
            }
            if (r.path == "/bin/ps" && r.args.size() == 4) {
                // The arguments are "-o", "comm=", "-p" and the id, which makes the id the fourth.
                int pid = std::stoi(r.args[3]);
                auto it = comm.find(pid);
                // An unknown id ends with status 1 and no text, the way ps answers for a process
                // that has gone.
                if (it == comm.end()) return platform::ToolOutput{1, 0, "", ""};
                // The count() test keeps operator[] from adding an entry for each pid asked about.
                int st = exitStatus.count(pid) ? exitStatus[pid] : 0;
                return platform::ToolOutput{st, 0, it->second, ""};
            }
            return fail("unexpected tool " + line);
        };
    }
};

const std::string kEngine = "/Applications/Velor.app/Contents/Resources/netcore";

TEST(ForeignOwners, OnlyOtherPeoplesClientsInIdOrder) {
    FakeTools tools;
    tools.comm = {
        {501, kForeignWireguard + "\n"},
        {502, "/usr/sbin/racoon\n"},
        {503, "/System/Library/Frameworks/NetworkExtension.framework/PlugIns/neagent\n"},
        {504, "/Applications/Velor.app/Contents/Resources/netcore\n"},
        {505, "/Library/PrivilegedHelperTools/Velor/netcore\n"},
        {506, "  \n"},
        {507, "  " + kOpenVPN + "  \n"},
        {508, "/usr/libexec/neagent\n"},
        {509, "/sbin/something\n"},
        {510, "/opt/tools/stale\n"},
    };
    tools.exitStatus[510] = 1;  // ps failed: the path is unknown
    // The ids are neither sorted nor made unique: 507 comes first and 501 is asked twice, so its
    // path appears twice in the result. Here 999 is unknown to ps, 506 has only blanks for a path,
    // and 507 shows that blanks around a path are trimmed.
    std::vector<int> pids = {507, 501, 502, 503, 504, 505, 506, 508, 509, 510, 999, 501};
    auto got = foreignOwnerPaths(pids, kEngine, tools.runner());
    EXPECT_EQ(got, (std::vector<std::string>{kOpenVPN, kForeignWireguard, kForeignWireguard}));
    ASSERT_FALSE(tools.runs.empty());
    EXPECT_EQ(tools.runs.front(), "/bin/ps -o comm= -p 507");
}

// A path is ours if it lies below the engine's folder, at any depth, or below the installed
// folder. The match has to end at a folder boundary, so neither "ResourcesX" nor "VelorOld"
// counts. An engine given without a folder, "netcore", adds nothing.
TEST(ForeignOwners, OwnPaths) {
    struct Case {
        std::string path;
        std::string engine;
        bool own;
    };
    const std::vector<Case> cases = {
        {"/Applications/Velor.app/Contents/Resources/netcore", kEngine, true},
        {"/Applications/Velor.app/Contents/Resources/sub/tool", kEngine, true},
        {"/Applications/Velor.app/Contents/ResourcesX/netcore", kEngine, false},
        {"/Applications/Velor.app/Contents/netcore", kEngine, false},
        {"/Library/PrivilegedHelperTools/Velor/netcore", kEngine, true},
        {"/Library/PrivilegedHelperTools/VelorOld/netcore", kEngine, false},
        {kForeignWireguard, "", false},       // no engine given: nothing but the installed folder is ours
        {kForeignWireguard, "netcore", false},
        {"/Library/PrivilegedHelperTools/Velor/netcore", "", true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(ownPath(tc.path, tc.engine), tc.own) << tc.path << " with engine '" << tc.engine << "'";
    }
}

// -engine is a path of this machine: under a simulated root the process table
// shows the same engine in the system's form.
TEST(ForeignOwners, EngineGivenUnderTheSimulatedRoot) {
    const test::SimRoot& sim = test::processSimRoot();
    const std::string engine = sim.host(kEngine);
    EXPECT_TRUE(ownPath(kEngine, engine));
    EXPECT_TRUE(ownPath("/Library/PrivilegedHelperTools/Velor/netcore", engine));
    EXPECT_FALSE(ownPath(kForeignWireguard, engine));
    // The folder must still match after the root is taken into account: another app's engine does
    // not make this one ours.
    EXPECT_FALSE(ownPath(kEngine, sim.host("/Applications/Other.app/Contents/Resources/netcore")));
}

TEST(ForeignOwners, SystemPaths) {
    for (const char* p : {"/System/Library/x", "/usr/libexec/x", "/usr/sbin/x", "/sbin/x"}) EXPECT_TRUE(systemPath(p)) << p;
    // Near misses: "/Systemx" only shares leading letters, "/usr/local/sbin" is not "/usr/sbin",
    // and "sbin/x" is not absolute.
    for (const char* p : {"/usr/local/sbin/x", "/Systemx/y", "/bin/x", "/Applications/x", "sbin/x"})
        EXPECT_FALSE(systemPath(p)) << p;
}

TEST(ForeignOwners, NetstatFailureGivesNoneWithoutAskingPs) {
    FakeTools tools;
    tools.netstatFails = true;
    tools.comm = {{501, kForeignWireguard}};
    EXPECT_TRUE(foreignTunnelOwners(kEngine, tools.runner()).empty());
    // The exact list of runs proves that ps was not started although it had an answer ready for
    // 501.
    EXPECT_EQ(tools.runs, std::vector<std::string>{"/usr/sbin/netstat -anv"});
}

}  // namespace
}  // namespace velor
