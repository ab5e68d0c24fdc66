// The stand-ins that reach the console user's session: stat -f %u, open,
// osascript's quit, pgrep -f, sudo -u '#uid' and launchctl asuser.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/install_harness.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"

namespace velor::sim {
namespace {

namespace fs = std::filesystem;
using test::runInstalledTool;

// The uid also appears as 501 and #501 in the arguments and expected texts below, so a change has
// to be made in both.
constexpr uid_t kSessionUser = 501;

// Each test gets its own simulated root holding one application, whose executable is a shell
// script that loops until a signal ends it. The bundle ID in its Info.plist, test.app, is what
// open records and what the quit request is matched against.
class SessionTools : public testing::Test {
protected:
    // A skip here leaves the test body out. The root directory and /Applications are given mode
    // 0755 because tools and the application also run as uid 501, which has to be able to pass
    // through them.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: these tools act as root and as other users";
        ::chmod(sim.path().c_str(), 0755);
        app = sim.host("/Applications/Test.app");
        fs::create_directories(app + "/Contents/MacOS");
        fs::permissions(sim.host("/Applications"), fs::perms(0755));
        test::writeFile(app + "/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>test.app</string></dict></plist>\n");
        test::writeFile(app + "/Contents/MacOS/Test", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
        ::chmod((app + "/Contents/MacOS/Test").c_str(), 0755);
    }
    void TearDown() override {
        // An application that a test opened would otherwise loop on after the test.
        for (const auto& o : openedProcesses(sim.path())) ::kill(o.Proc.Pid, SIGKILL);
    }
    test::ProcessResult run(const std::string& tool, const std::vector<std::string>& args, uid_t uid = 0) {
        return runInstalledTool(sim.path(), tool, args, uid);
    }
    const test::SimRoot sim;
    std::string app;
};

TEST_F(SessionTools, StatTellsTheOwner) {
    // Has to come before the queries: it makes 501 the owner of the console device that stat
    // reports.
    sim.setConsole(kSessionUser);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"-f", "%u", "/dev/console"}, 0, "501\n"},
        {{"-f", "%u", sim.host("/dev/console")}, 0, "501\n"},
        {{"-f", "%u", "/nowhere"}, 1, ""},
        {{"-f", "%g", "/dev/console"}, 64, ""},
    };
    for (const auto& c : cases) {
        auto r = run("/usr/bin/stat", c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
}

TEST_F(SessionTools, OpenRecordsWhatPgrepFindsAndQuitEnds) {
    auto open = run("/usr/bin/open", {"-n", "/Applications/Test.app", "--args", "--x", "y z"}, kSessionUser);
    ASSERT_EQ(open.status, 0) << open.err;
    auto opened = openedProcesses(sim.path());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].Proc.Uid, kSessionUser);
    EXPECT_EQ(opened[0].BundleID, "test.app");
    // The recorded command is the path inside the simulated Mac, without the root in front, and "y
    // z" stays a single argument.
    EXPECT_EQ(opened[0].Proc.Args,
              (std::vector<std::string>{"/Applications/Test.app/Contents/MacOS/Test", "--x", "y z"}));
    const std::string pid = std::to_string(opened[0].Proc.Pid) + "\n";

    struct Case {
        std::string pattern;
        int status;
        std::string out;
    };
    // The pattern is tried on the arguments joined by spaces, here the path followed by --x y z.
    // So the first pattern matches at the space after Test, while the second fails because the
    // line does not end there. A pattern that cannot be parsed gives 2, apart from the 1 for no
    // match.
    const std::vector<Case> cases = {
        {"^/Applications/Test\\.app/Contents/MacOS/Test( |$)", 0, pid},
        {"^/Applications/Test\\.app/Contents/MacOS/Test$", 1, ""},
        {"y z$", 0, pid},
        {"^/sbin/launchd$", 0, "1\n"},  // the model's own table counts too
        {"(", 2, ""},
    };
    for (const auto& c : cases) {
        auto r = run("/usr/bin/pgrep", {"-f", c.pattern});
        EXPECT_EQ(r.status, c.status) << c.pattern;
        EXPECT_EQ(r.out, c.out) << c.pattern;
    }

    // Another application's quit leaves it; its own ends it.
    EXPECT_EQ(run("/usr/bin/osascript", {"-e", "tell application id \"other.app\" to quit"}).status, 0);
    EXPECT_EQ(openedProcesses(sim.path()).size(), 1u);
    EXPECT_EQ(run("/usr/bin/osascript", {"-e", "tell application id \"test.app\" to quit"}, kSessionUser).status, 0);
    // The process may need a moment to end after the request, so the list is polled for up to
    // three seconds.
    EXPECT_TRUE(test::within(std::chrono::seconds(3), [&] { return openedProcesses(sim.path()).empty(); }));
    EXPECT_EQ(run("/usr/bin/pgrep", {"-f", "Test"}).status, 1);

    EXPECT_EQ(run("/usr/bin/open", {"-n", "/Applications/Missing.app"}).status, 1);
    EXPECT_EQ(run("/usr/bin/open", {"/Applications/Test.app"}).status, 64);
}

TEST_F(SessionTools, SudoAndAsUserRunAsTheUser) {
    sim.addUser(kSessionUser, "owner", "/Users/owner");
    fs::create_directories(sim.host("/Users/owner"));
    const std::string out = sim.path() + "/who";
    // The script writes down who it ran as, its home, the root variable and its arguments, so one
    // line shows that both tools passed everything on.
    sim.writeScript("/usr/local/bin/who", "echo \"$(id -u) $HOME $VELOR_SIM_ROOT $*\" > " + out);
    ::chmod(sim.path().c_str(), 0777);  // the user writes its answer beside the root
    auto r = run("/bin/launchctl", {"asuser", "501", "/usr/bin/sudo", "-n", "-H", "-u", "#501",
                                    sim.host("/usr/local/bin/who"), "a b"});
    ::chmod(sim.path().c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::readFile(out), "501 " + sim.host("/Users/owner") + " " + sim.path() + " a b\n");

    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
        uid_t uid;
        std::string err;
    };
    // /bin/true would succeed if it were started, so the nonzero status shows that the tool
    // refused before running it. The last row fails even though the user asks for its own uid.
    const std::vector<Case> cases = {
        {"sudo to another user by a user", "/usr/bin/sudo", {"-n", "-H", "-u", "#502", "/bin/true"}, kSessionUser,
         "a password is required"},
        {"sudo without -n", "/usr/bin/sudo", {"-H", "-u", "#501", "/bin/true"}, 0, "only -n -H -u"},
        {"sudo to a named user", "/usr/bin/sudo", {"-n", "-H", "-u", "owner", "/bin/true"}, 0, "only -n -H -u"},
        {"asuser by a user", "/bin/launchctl", {"asuser", "501", "/bin/true"}, kSessionUser, "Operation not permitted"},
    };
    for (const auto& c : cases) {
        auto x = run(c.tool, c.args, c.uid);
        EXPECT_NE(x.status, 0) << c.what;
        EXPECT_NE(x.err.find(c.err), std::string::npos) << c.what << ": " << x.err;
    }
}

}  // namespace
}  // namespace velor::sim
