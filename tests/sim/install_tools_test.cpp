// The stand-ins the installation scripts run: launchctl, osascript with its
// root broker, codesign, chown and shasum, and this machine's own tools at the
// Mac's paths.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/sha256.h"
#include "sim/host_tools.h"
#include "sim/plist.h"
#include "sim/prompt.h"
#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/install_harness.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"

namespace velor::sim {
namespace {

namespace fs = std::filesystem;
using test::runInstalledTool;

// The first ordinary account on a Mac has this uid; here it is the caller without root's rights
// and the console's user.
constexpr uid_t kUser = 501;

// Unlike a root shared by the process, sim and work are members, and GoogleTest builds a new
// fixture for each test, so jobs, signatures and files start fresh every time.
class InstallTools : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once and the test body does not run. Otherwise the work
        // folder is opened to 0755, so that tools run as kUser can reach the files in it.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: these tools act as root and as other users";
        ::chmod(work.path().c_str(), 0755);
    }
    void TearDown() override {
        // Jobs are real processes that may sleep for a minute, so they are booted out while the
        // root still exists; the members are destroyed after TearDown. It also runs after a skip,
        // hence the second check for root.
        if (::geteuid() == 0) test::bootoutAll(sim.path());
    }
    test::ProcessResult run(const std::string& tool, const std::vector<std::string>& args, uid_t uid = 0) {
        return runInstalledTool(sim.path(), tool, args, uid);
    }
    // The body goes inside the plist element. The mode is set by chmod after writing, so the umask
    // cannot change it, which matters for the case that needs 0664.
    std::string writePlist(const std::string& name, const std::string& body, mode_t mode = 0644) {
        std::string path = work / name;
        test::writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "</plist>\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
    const test::SimRoot sim;
    test::TempDir work;
};

TEST_F(InstallTools, LaunchdJobRunsItsProgramUntilBootedOut) {
    const std::string log = work / "job.log";
    // The shell starts a child, writes the child's pid to a file, then logs its own pid, the root,
    // MARK and its uid. The final exec keeps the shell's pid, so the logged pid stays that of the
    // running job. The ampersand is escaped because this is XML.
    const std::string plist = writePlist("job.plist",
                                         "<dict><key>Label</key><string>test.job</string>"
                                         "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                                         "<string>sleep 60 &amp; echo $! > '" + (work / "child") + "'; "
                                         "echo $$ $VELOR_SIM_ROOT $MARK $(id -u); exec sleep 60</string></array>"
                                         "<key>EnvironmentVariables</key><dict><key>MARK</key><string>m</string></dict>"
                                         "<key>RunAtLoad</key><true/>"
                                         "<key>StandardOutPath</key><string>" + log + "</string></dict>\n");
    auto boot = run("/bin/launchctl", {"bootstrap", "system", plist});
    ASSERT_EQ(boot.status, 0) << boot.err;
    const LaunchdJob* job = nullptr;
    // The state is kept in a local so that it outlives the job pointer looked up in it.
    State s = sim.state();
    job = s.job("test.job");
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->Loaded);
    EXPECT_EQ(job->PlistPath, plist);
    ASSERT_GT(job->Pid, 0);
    const int pid = job->Pid;
    // processStart gives 0 for a process that is gone, so it serves as the test for being alive
    // here and below.
    EXPECT_NE(processStart(pid), 0u);
    // Bootstrap may return before the shell has written its line, so the log is polled for up to
    // five seconds.
    test::within(std::chrono::seconds(5), [&] { return !test::readFile(log).empty(); });
    EXPECT_EQ(test::readFile(log), std::to_string(pid) + " " + sim.path() + " m 0\n");

    auto print = run("/bin/launchctl", {"print", "system/test.job"});
    EXPECT_EQ(print.status, 0);
    EXPECT_NE(print.out.find("state = running"), std::string::npos) << print.out;
    EXPECT_NE(print.out.find("pid = " + std::to_string(pid)), std::string::npos) << print.out;

    // Once loaded, a second bootstrap is refused; bootout ends the process before it returns.
    EXPECT_EQ(run("/bin/launchctl", {"bootstrap", "system", plist}).status, 5);
    // No wait is needed: the shell writes this file before the log line, and the log has already
    // been read.
    const int child = std::atoi(test::readFile(work / "child").c_str());
    ASSERT_GT(child, 0);
    EXPECT_NE(processStart(child), 0u);
    auto out = run("/bin/launchctl", {"bootout", "system/test.job"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(processStart(pid), 0u);
    // The job's own process must be gone when bootout returns, but its child is given up to five
    // seconds to disappear.
    test::within(std::chrono::seconds(5), [&] { return processStart(child) == 0; });
    EXPECT_EQ(processStart(child), 0u) << "what the job started in its group ends with it";
    EXPECT_EQ(sim.state().job("test.job"), nullptr);
    auto gone = run("/bin/launchctl", {"print", "system/test.job"});
    EXPECT_EQ(gone.status, 113);
    EXPECT_EQ(gone.err, "Could not find service \"test.job\" in domain for system\n");
    // The two commands report a missing job differently: 113 from print, 3 from bootout.
    EXPECT_EQ(run("/bin/launchctl", {"bootout", "system/test.job"}).status, 3);
}

TEST_F(InstallTools, LaunchdRefusals) {
    // This list is well formed, so in the rows that use it the refusal comes from the file's mode
    // or from the caller. The files are written while the table is built, before the first
    // launchctl call.
    const std::string job = "<dict><key>Label</key><string>test.refused</string><key>ProgramArguments</key>"
                            "<array><string>/bin/true</string></array></dict>\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uid_t uid;
        int status;
    } cases[] = {
        {"a list others may write", {"bootstrap", "system", writePlist("open.plist", job, 0664)}, 0, 5},
        {"no list", {"bootstrap", "system", work / "missing.plist"}, 0, 2},
        {"not a property list", {"bootstrap", "system", writePlist("bad.plist", "<dict><key>Label</key></dict>\n")}, 0, 5},
        {"not root", {"bootstrap", "system", writePlist("fine.plist", job)}, kUser, 1},
        {"bootout as a user", {"bootout", "system/test.refused"}, kUser, 1},
        {"another domain", {"print", "gui/501/test.refused"}, 0, 64},
    };
    for (const auto& c : cases) {
        auto r = run("/bin/launchctl", c.args, c.uid);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    }
    // A refused bootstrap must leave no record behind, not even an unloaded job.
    EXPECT_TRUE(sim.state().LaunchdJobs.empty());
}

TEST(PropertyList, ReadsTheLaunchdSubset) {
    auto ok = parsePlist(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
        "<key>Label</key><string>a &amp; b</string><key>N</key><integer>-3</integer>"
        "<key>On</key><true/><key>Args</key><array><string>x</string><string></string></array></dict></plist>");
    ASSERT_TRUE(ok) << ok.error().what();
    // The entity is decoded, the integer becomes a number and the empty string stays as an
    // element. In the JSON initializer a list of pairs that begin with strings becomes an object,
    // while {"x", ""} holds bare strings and stays an array.
    EXPECT_EQ(*ok, nlohmann::json({{"Label", "a & b"}, {"N", -3}, {"On", true}, {"Args", {"x", ""}}}));
    // Forty nested arrays, each properly closed, so the depth is what gets this input refused.
    std::string deep = "<plist>";
    for (int i = 0; i < 40; ++i) deep += "<array>";
    for (int i = 0; i < 40; ++i) deep += "</array>";
    // The other rows are a key without a value, two top-level values, an unsupported element, a
    // missing plist wrapper, unclosed elements and an integer with a trailing letter.
    for (const std::string& bad : {std::string("<plist><dict><key>a</key></dict></plist>"),
                                   std::string("<plist><string>a</string><string>b</string></plist>"),
                                   std::string("<plist><data>AA==</data></plist>"),
                                   std::string("<dict></dict>"), std::string("<plist><dict>"),
                                   std::string("<plist><integer>1x</integer></plist>"), deep + "</plist>"})
        EXPECT_FALSE(parsePlist(bad)) << bad;
}

TEST_F(InstallTools, CodesignChecksRecordedSignatures) {
    const std::string signedFile = work / "signed", copy = work / "copy", edited = work / "edited", adhoc = work / "adhoc";
    // Signatures are recorded by content, so the ad hoc file needs bytes of its own; with "the
    // code" it would share the record of signedFile.
    for (const auto& f : {signedFile, copy, edited, adhoc}) {
        test::writeFile(f, f == adhoc ? "ad hoc code" : "the code");
        ::chmod(f.c_str(), 0755);
    }
    // The changed bytes match no recorded signature, which is why this file fails to verify.
    test::writeFile(edited, "the code, edited");
    test::signFile(sim.path(), signedFile, "TEAM123456", "com.example.tool");
    test::signFile(sim.path(), adhoc, "");
    // A bundle: its main executable signed, a nested helper not.
    const std::string app = work / "B.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources");
    // The main executable is named after the bundle, B in B.app. It needs no signing of its own,
    // since its bytes equal those of signedFile.
    fs::copy_file(signedFile, app + "/Contents/MacOS/B");
    test::writeFile(app + "/Contents/Resources/nested", "unsigned nested code");
    ::chmod((app + "/Contents/Resources/nested").c_str(), 0755);
    const std::string linked = work / "L.app";
    fs::create_directories(linked + "/Contents/MacOS");
    fs::copy_file(signedFile, linked + "/Contents/MacOS/L");
    // A link that leads out of the bundle: plain verification accepts it, --strict does not.
    fs::create_symlink("/etc/passwd", linked + "/Contents/outside");

    // The leading "=" marks the requirement as text given in place rather than the name of a file.
    // It may follow -R as its own argument or be joined to it, and both forms are tried below.
    const std::string team = "=anchor apple generic and certificate leaf[subject.OU] = \"TEAM123456\"";
    // Status 1 means the code did not verify or the requirement could not be read; 3 means the
    // signature is good but does not meet the requirement; 64 means a use other than verifying.
    // The unsigned helper in the bundle counts under --deep alone.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--verify", "--strict", signedFile}, 0},
        {{"--verify", "--strict", copy}, 0},  // the same content is the same signature
        {{"--verify", edited}, 1},
        {{"--verify", "-R", team, signedFile}, 0},
        {{"--verify", "-R=anchor apple generic and identifier \"com.example.tool\"", signedFile}, 0},
        {{"--verify", "-R", "=certificate leaf[subject.OU] = \"OTHERTEAM1\"", signedFile}, 3},
        {{"--verify", "-R", "=anchor apple generic", adhoc}, 3},
        {{"--verify", adhoc}, 0},
        {{"--verify", "-R", "=cdhash H\"00\"", signedFile}, 1},  // a clause the simulation does not know
        {{"--verify", app}, 0},
        {{"--verify", "--deep", app}, 1},
        {{"--verify", linked}, 0},
        {{"--verify", "--strict", linked}, 1},
        {{"--verify", work / "missing"}, 1},
        {{"-s", "-", signedFile}, 64},
    };
    for (const auto& c : cases) {
        auto r = run("/usr/bin/codesign", c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    }
}

TEST_F(InstallTools, ChownMapsTheMacsGroups) {
    const std::string dir = work / "tree", outside = work / "outside";
    fs::create_directories(dir + "/sub");
    test::writeFile(dir + "/sub/f", "x");
    test::writeFile(outside, "not ours");
    fs::create_symlink(outside, dir + "/link");
    // The test runs as root, so new files are already 0:0. Giving these two to kUser first makes
    // the change to dir visible, and shows that outside was left alone.
    ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(outside.c_str(), kUser, kUser), 0);
    // Uses lstat, so that for a link it would report the link itself and not its target.
    auto owner = [](const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    };
    EXPECT_EQ(run("/usr/sbin/chown", {"-R", "root:wheel", dir}).status, 0);
    EXPECT_EQ(owner(dir), "0:0");
    EXPECT_EQ(owner(dir + "/sub/f"), "0:0");
    EXPECT_EQ(owner(outside), "501:501") << "a link inside is not followed";
    EXPECT_EQ(run("/usr/sbin/chown", {"501:staff", dir + "/sub/f"}).status, 0);
    // The Mac's staff is group 20, just as wheel above became 0; the numbers are the Mac's and not
    // looked up on this machine.
    EXPECT_EQ(owner(dir + "/sub/f"), "501:20");
    // Other names are this machine's, as its own name service knows them.
    const passwd* nobody = ::getpwnam("nobody");
    // Both results point into storage of the C library: they are not freed, and a later lookup may
    // overwrite them.
    const group* nogroup = ::getgrnam("nogroup");
    ASSERT_TRUE(nobody && nogroup);
    EXPECT_EQ(run("/usr/sbin/chown", {"nobody:nogroup", dir + "/sub/f"}).status, 0);
    EXPECT_EQ(owner(dir + "/sub/f"), std::to_string(nobody->pw_uid) + ":" + std::to_string(nogroup->gr_gid));
    // One unknown name is enough to fail the call, although wheel is known.
    EXPECT_EQ(run("/usr/sbin/chown", {"nosuchuser-x:wheel", dir}).status, 1);
    EXPECT_EQ(run("/usr/sbin/chown", {"root:wheel", dir}, kUser).status, 1) << "only root gives files away";
}

TEST_F(InstallTools, ShasumAsTheMacPrintsIt) {
    test::writeFile(work / "a", "content");
    auto r = run("/usr/bin/shasum", {"-a", "256", work / "a"});
    EXPECT_EQ(r.status, 0);
    // Hash, two spaces, then the path exactly as it was given.
    EXPECT_EQ(r.out, sha256Hex("content") + "  " + (work / "a") + "\n");
    EXPECT_EQ(run("/usr/bin/shasum", {"-a", "256", work / "none"}).status, 1);
    // An algorithm that is not simulated is a usage error, distinct from the 1 for a file that
    // cannot be read.
    EXPECT_EQ(run("/usr/bin/shasum", {"-a", "1", work / "a"}).status, 64);
}

TEST_F(InstallTools, HostToolsStandAtTheMacsPaths) {
    for (const auto& t : hostTools()) {
        std::string want = hostProgram(t.name);
        // No program of that name was found on this machine, so there is no link to compare.
        if (want.empty()) continue;
        EXPECT_EQ(fs::read_symlink(sim.host(t.path)), want) << t.path;
    }
    // The loop may skip tools, so this one link is checked without condition.
    EXPECT_EQ(fs::read_symlink(sim.host("/usr/bin/python3")), "/usr/bin/python3");
}

TEST_F(InstallTools, CountedOverridesStandAsideAfterTheirUses) {
    sim.modify([](State& s) { s.ToolOverrides.push_back({"/usr/bin/shasum", {"-a", "256"}, 9, "", "scripted\n", 2}); });
    test::writeFile(work / "a", "content");
    EXPECT_EQ(run("/usr/bin/shasum", {"-a", "256", work / "a"}).status, 9);
    EXPECT_EQ(sim.state().ToolOverrides.at(0).Times, 1);
    EXPECT_EQ(run("/usr/bin/shasum", {"-a", "256", work / "a"}).status, 9);
    EXPECT_TRUE(sim.state().ToolOverrides.empty());
    EXPECT_EQ(run("/usr/bin/shasum", {"-a", "256", work / "a"}).status, 0);
}

// Adds the one command form the prompt accepts, "do shell script ... with administrator
// privileges", run as the console's user unless a test names another uid.
class AdminPromptTool : public InstallTools {
protected:
    // The literal is AppleScript source and brings its own double quotes, so its backslashes pass
    // through C++ first, then AppleScript, then the shell.
    test::ProcessResult prompt(const std::string& literal, uid_t uid = kUser) {
        return run("/usr/bin/osascript", {"-e", "do shell script " + literal + " with administrator privileges"}, uid);
    }
};

TEST_F(AdminPromptTool, AnswersAsTheSimulatedUserDoes) {
    sim.setConsole(kUser);
    // The broker lasts as long as this local. It must be listening before the first prompt, or
    // osascript would report a missing broker instead of the user's answer.
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    // Cancel by default.
    auto cancelled = prompt("\"id -u\"");
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.err.find("User canceled. (-128)"), std::string::npos) << cancelled.err;
    test::answerPrompt(sim.path(), "fail", "Нет прав");
    auto failed = prompt("\"id -u\"");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("execution error: Нет прав"), std::string::npos) << failed.err;

    // An answer holds until it is replaced, so this one serves the rest of the test.
    test::answerPrompt(sim.path(), "approve");
    // As root, the root's folders first on the search path; the literal's escapes undone.
    auto ran = prompt("\"id -u; command -v launchctl; printf '%s|' \\\"a\\\\b\\\"; printf 'x\\ny'\"");
    EXPECT_EQ(ran.status, 0) << ran.err;
    // After C++ and AppleScript the shell sees printf '%s|' "a\b" and prints a\b|. The \n became a
    // real line break between x and y. Neither printf ends its line, so the last newline is
    // osascript's own.
    EXPECT_EQ(ran.out, "0\n" + sim.host("/bin/launchctl") + "\na\\b|x\ny\n");
    auto status = prompt("\"echo oops >&2; exit 4\"");
    EXPECT_EQ(status.status, 1);
    // The command's exit status 4 appears in parentheses after its error output, while osascript
    // itself exits with 1.
    EXPECT_NE(status.err.find("execution error: oops (4)"), std::string::npos) << status.err;
    auto syntax = prompt("\"unknown \\q escape\"");
    EXPECT_EQ(syntax.status, 1);
    EXPECT_NE(syntax.err.find("syntax error"), std::string::npos);

    // Another user's process gets no command run, even with the answer approve.
    auto other = prompt("\"touch '" + (work / "other") + "'\"", 502);
    EXPECT_EQ(other.status, 1);
    // The exit status alone would not show that the command was held back; the absent file does.
    EXPECT_FALSE(fs::exists(work / "other"));
}

TEST_F(AdminPromptTool, TheBrokerChecksTheAnswerItself) {
    sim.setConsole(kUser);
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    // Straight to the socket, past osascript: the prompt is still unanswered.
    PromptRun r = askPromptBroker(sim.path(), "touch '" + (work / "direct") + "'");
    // The refusal has the same text as through osascript, though osascript took no part, so the
    // broker reads the answer for itself.
    EXPECT_EQ(r.error, "User canceled. (-128)");
    EXPECT_FALSE(fs::exists(work / "direct"));
}

TEST_F(AdminPromptTool, WithoutABrokerNothingRuns) {
    test::answerPrompt(sim.path(), "approve");
    // The answer is approve and the caller is already root, yet neither replaces the broker: the
    // command is not run directly.
    auto r = prompt("\"true\"", 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no administrator prompt broker listens"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velor::sim
