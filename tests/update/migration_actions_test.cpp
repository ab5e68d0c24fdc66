// The one-shot steps of the lab migration (service, owner and window actions,
// the process runner under them) and the restore of the legacy lab channel,
// in this test build (lab switch on) and in the shipped one (off).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/clock.h"
#include "buildinfo/settings.h"
#include "helper/channels.h"
#include "helper/update/migration.h"
#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/install_harness.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/simroot.h"
#include "tests/update/migration_support.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

// Checks who may run the migration steps and what those steps do to processes. The first tests
// call the gates directly with made-up system descriptions, then through the shipped and the test
// helper binaries. The MigrationRoot tests run the steps for real against a simulated system root
// shared by the whole process, reading back the tool calls and opened applications it records. An
// owner action starts launchctl, which starts the helper again as the owner, which runs the window
// action, so the last test covers the whole chain.
constexpr uid_t kOwner = 501;

using test::labChannel;
using test::message;

// Describes a system that passes the gates: lab switch on, root running, user 501 at the console.
// A test copies it and spoils one field, so a refusal can be put down to that field alone.
migrationSystem labRoot() {
    migrationSystem s;
    s.lab = true;
    s.euid = 0;
    s.consoleUID = kOwner;
    // The owner action runs this binary again for the window step, so it has to be a build with
    // the lab switch on.
    s.exe = test::binDir() + "/helper-test";
    return s;
}

// The calls run in the test's own process, without a simulated root or an application laid out, so
// a refusal has to come before any tool is needed.
TEST(MigrationActions, RefusalsBeforeAnythingRuns) {
    const std::string service = "команда службы доступна только root-транзакции миграции";
    const std::string owner = "недопустимая фаза восстановления владельца";
    migrationSystem shipped = labRoot();
    shipped.lab = false;
    migrationSystem asUser = labRoot();
    asUser.euid = kOwner;
    migrationSystem nobodyAtConsole = labRoot();
    nobodyAtConsole.consoleUID = 0;

    struct Case {
        const char* what;
        migrationSystem sys;
        // Any value but "service" is run as an owner action.
        const char* kind;  // "service" or "owner"
        std::string action;
        // Passed to owner actions alone; the service rows carry 0 as filler.
        uint32_t uid;
        std::string error;
    };
    // The owner rows share one message, so the message cannot tell which condition refused; each
    // row therefore breaks a single one. With 501 at the console, a request for uid 502 fails on
    // the user although open-old itself is allowed. The unknown service actions use a valid root
    // system, so they get past the gate and earn a different message.
    const std::vector<Case> cases = {
        {"service action outside a lab build", shipped, "service", "print", 0, service},
        {"service action as a user", asUser, "service", "bootout", 0, service},
        {"unknown service action", labRoot(), "service", "kickstart", 0, "неизвестная команда службы миграции"},
        {"empty service action", labRoot(), "service", "", 0, "неизвестная команда службы миграции"},
        {"owner action outside a lab build", shipped, "owner", "quit-new", kOwner, owner},
        {"owner action as a user", asUser, "owner", "quit-new", kOwner, owner},
        {"owner action for root", labRoot(), "owner", "quit-new", 0, owner},
        {"owner action for another user", labRoot(), "owner", "open-old", kOwner + 1, owner},
        {"owner action with nobody at the console", nobodyAtConsole, "owner", "open-old", kOwner, owner},
        {"owner action may not quit the old windows", labRoot(), "owner", "quit-old", kOwner, owner},
        {"owner action may not open the new application", labRoot(), "owner", "open-new", kOwner, owner},
    };
    for (const auto& c : cases) {
        Status st = std::string(c.kind) == "service" ? migrationServiceAction(c.sys, c.action)
                                                    : migrationOwnerAction(c.sys, c.action, c.uid);
        // The whole message is compared, so a refusal for another reason fails the row.
        EXPECT_EQ(message(st), c.error) << c.what;
    }
}

// The lookup gives the position of the channel to restore, or an error. It checks the lab switch
// and the requested id first, then whether such a channel exists, then whether its contents match.
TEST(MigrationActions, RestoreFindsOnlyTheLegacyLabChannel) {
    const std::string onlyLab = "восстановление прежнего канала допускается только в лабораторной миграции владельца";
    Channel lab = labChannel();
    // The three variants keep the id of the good channel and change one field each, so they are
    // found by id and then fail the comparison.
    Channel otherPort = lab;
    otherPort.Port = 443;
    Channel otherServer = lab;
    otherServer.Server = "198.51.100.200";
    Channel otherType = lab;
    otherType.Type = "tls";
    // Has another id altogether, so the search must step over it.
    Channel first;
    first.ID = "center-n1-c1";
    first.Type = "quic";

    struct Case {
        const char* what;
        bool lab;
        std::vector<Channel> channels;
        std::string id;
        int index;  // -1: error
        std::string error;
    };
    // In the row with first, otherPort and lab, position 1 has the right id but port 443, and the
    // search ends there with an error although position 2 would match. With first and lab the
    // answer is 1, which shows that the index counts the skipped channel.
    const std::vector<Case> cases = {
        {"outside a lab build", false, {lab}, kLegacyLabChannelID, -1, onlyLab},
        {"another id", true, {lab}, "hy2-de2", -1, onlyLab},
        {"no such channel", true, {first}, kLegacyLabChannelID, -1, "прежний канал отсутствует"},
        {"empty list", true, {}, kLegacyLabChannelID, -1, "прежний канал отсутствует"},
        {"same id, another port", true, {otherPort}, kLegacyLabChannelID, -1,
         "прежний канал не совпадает с проверенным входом"},
        {"same id, another server", true, {otherServer}, kLegacyLabChannelID, -1,
         "прежний канал не совпадает с проверенным входом"},
        {"same id, another type", true, {otherType}, kLegacyLabChannelID, -1,
         "прежний канал не совпадает с проверенным входом"},
        {"the first of that id decides", true, {first, otherPort, lab}, kLegacyLabChannelID, -1,
         "прежний канал не совпадает с проверенным входом"},
        {"found after another channel", true, {first, lab}, kLegacyLabChannelID, 1, ""},
    };
    for (const auto& c : cases) {
        auto r = legacyRestoreIndex(c.lab, c.channels, c.id);
        // Success and failure are asserted before the result is read, because error() and the
        // value each exist in one of the two states only.
        if (c.index < 0) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message, c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message;
            EXPECT_EQ(*r, c.index) << c.what;
        }
    }
}

// The shipped helper keeps the lab switch off: every lab mode refuses there,
// while the test build gets past the switch.
TEST(MigrationActions, ShippedBuildRefusesTheLabModes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the modes are root's";
    test::ServiceHarness::Options o;
    // The service stays stopped, which is what makes the health check at the end report that the
    // helper is not ready.
    o.start = false;
    test::ServiceHarness svc(o);
    svc.setConsoleOwner(kOwner);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Looked for as a part of standard error, so other output around it does not matter.
        std::string shipped;  // in standard error of the shipped build
        std::string lab;      // ... of the test build
    };
    // Only the service row tells the builds apart: the shipped one stops at the lab switch, the
    // test one goes on to reject the word kickstart. The other two rows are refused in both
    // builds, quit-old because owners may not ask for it, and open-old because it is run here as
    // root and not as the console owner.
    const std::vector<Case> cases = {
        {"service action", {"-migration-service-action", "kickstart"},
         "команда службы доступна только root-транзакции миграции", "неизвестная команда службы миграции"},
        {"owner action", {"-migration-owner-action", "quit-old", "-migration-uid", "501"},
         "недопустимая фаза восстановления владельца", "недопустимая фаза восстановления владельца"},
        {"window action", {"-migration-ui-action", "open-old", "-migration-uid", "501"},
         "недопустимая фаза восстановления окна", "недопустимая фаза восстановления окна"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument picks the binary; the arguments and uid 0 are the same for both
        // builds, so a difference in the answer comes from the build.
        auto shipped = svc.runHelper(c.args, 0, "helper");
        EXPECT_EQ(shipped.status, 1);
        EXPECT_NE(shipped.err.find(c.shipped), std::string::npos) << shipped.err;
        auto lab = svc.runHelper(c.args, 0, "helper-test");
        EXPECT_EQ(lab.status, 1);
        EXPECT_NE(lab.err.find(c.lab), std::string::npos) << lab.err;
    }
    // The window action as the console owner gets past the gate only in the test build.
    auto shippedOwner = svc.runHelper({"-migration-ui-action", "quit-new", "-migration-uid", "501"}, kOwner, "helper");
    // User, console and action are all right here, so the switch is the one thing left to refuse.
    EXPECT_EQ(shippedOwner.status, 1);
    EXPECT_NE(shippedOwner.err.find("недопустимая фаза восстановления окна"), std::string::npos) << shippedOwner.err;
    // The health check works in every build.
    auto health = svc.runHelper({"-daemon-health"}, 0, "helper");
    // Status 1 alone could also mean a refused mode; the message below shows that the check itself
    // ran.
    EXPECT_EQ(health.status, 1);
    EXPECT_NE(health.err.find("помощник не готов"), std::string::npos) << health.err;
}

// Gives each test an emptied simulated root and helpers to lay out an application and list what
// was opened from it.
class MigrationRoot : public testing::Test {
protected:
    // The root outlives a single test, so it is emptied first. Mode 0755 lets processes running as
    // the owner, not as root, reach the files in it.
    void SetUp() override {
        sim.reset();
        ::chmod(sim.path().c_str(), 0755);
    }
    // SIGKILL, since a stubborn application ignores SIGTERM and would outlive the test.
    void TearDown() override {
        // Whatever open started ends with the test.
        for (const auto& p : started()) ::kill(p.Pid, SIGKILL);
    }

    // /Applications/Велор.app with an executable that runs until it is told to
    // quit, or ignores that when stubborn.
    void layOutApplication(bool stubborn = false) {
        const std::string app = sim.host(kMigrationApplication);
        fs::create_directories(app + "/Contents/MacOS");
        test::writeFile(app + "/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "\t<key>CFBundleIdentifier</key>\n\t<string>com.mossbanker.velor</string>\n</dict>\n</plist>\n");
        const std::string exe = app + "/Contents/MacOS/Velor";
        // A stubborn one says when it ignores the quit, so that the quit
        // cannot come before the trap.
        fs::remove(trapped());
        test::writeFile(exe, std::string("#!/bin/sh\n") +
                                 (stubborn ? "trap '' TERM\n: > '" + trapped() + "'\n" : "") +
                                 "while :; do sleep 0.05; done\n");
        ::chmod(exe.c_str(), 0755);
        // The window action may run as uid 501, which has to pass through this directory to reach
        // the executable.
        fs::permissions(sim.host("/Applications"), fs::perms(0755));
    }
    std::string trapped() const { return sim.path() + "/stubborn.trapped"; }
    // A process that has ended is no longer listed, which is why the tests can take an empty
    // result to mean that the quit worked.
    std::vector<sim::Process> started() const {
        std::vector<sim::Process> out;
        for (const auto& o : sim::openedProcesses(sim.path())) out.push_back(o.Proc);
        return out;
    }
    std::vector<sim::OpenedProcess> opened() const { return sim::openedProcesses(sim.path()); }

    // A reference to the one root of this process, not a copy: changes made by one test stay until
    // the next reset.
    const test::SimRoot& sim = test::processSimRoot();
};

// Three scripts cover the three ways a run can end badly: past its limit, past its limit with the
// output still held open, and with a failing exit status.
TEST_F(MigrationRoot, ProcessRunnerKillsTheWholeGroupAndKeepsItsOutput) {
    // A tool that speaks, leaves a child in its group and outlives its limit.
    sim.writeScript("/usr/local/bin/slow", "echo started\nsleep 30 &\necho $! > \"$1\"\nsleep 30\n");
    // The script writes the pid of its background child here, as its first argument, so the test
    // can look for that child afterwards.
    const std::string childPid = sim.path() + "/child.pid";
    auto began = std::chrono::steady_clock::now();
    migrationRun slow = runMigrationProcess(std::chrono::milliseconds(300), "/usr/local/bin/slow", {childPid});
    // The script would take 30 s by itself, so ending within 3 s shows that the 300 ms limit cut
    // it short.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    ASSERT_FALSE(slow.error);
    EXPECT_NE(slow.error.error().message.find("i/o timeout"), std::string::npos);
    // What was printed before the kill is kept, not lost with the timeout.
    EXPECT_EQ(slow.output, "started\n");
    pid_t child = std::atoi(test::readFile(childPid).c_str());
    // atoi gives 0 for an empty or missing file, and a check on pid 0 would say nothing about the
    // child.
    ASSERT_GT(child, 0);
    // The child was never signalled by name, so its end shows that the kill reached the group. It
    // is polled because a killed process may take a moment to disappear.
    EXPECT_TRUE(test::within(std::chrono::seconds(2), [&] { return !test::processRuns(child); }));

    // A descendant that left the group keeps the output open: the read after
    // the kill is bounded all the same.
    sim.writeScript("/usr/local/bin/escape", "echo before\nsetsid sleep 5 &\nsleep 30\n");
    began = std::chrono::steady_clock::now();
    migrationRun escaped = runMigrationProcess(std::chrono::milliseconds(200), "/usr/local/bin/escape", {});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(escaped.error);
    EXPECT_EQ(escaped.output, "before\n");
    // Reading until the output closes would take the 5 s of the escaped sleep. The lower bound
    // below shows the other side: after the 200 ms limit the runner still gives the output some
    // time before it gives up.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_GE(took, std::chrono::milliseconds(1000));

    // Output and error come together; a failing exit is the error.
    sim.writeScript("/usr/local/bin/fails", "echo out\necho err >&2\nexit 3\n");
    migrationRun failed = runMigrationProcess(std::chrono::seconds(2), "/usr/local/bin/fails", {});
    // Standard output and standard error end up in one string, in the order written.
    EXPECT_EQ(failed.output, "out\nerr\n");
    EXPECT_EQ(message(failed.error), "exit status 3");
    // The command wrapper joins prefix, output and error, and drops the newline at the end of the
    // output.
    EXPECT_EQ(message(migrationCommand("/usr/local/bin/fails", {})), "миграция: out\nerr: exit status 3");
    // With no output the middle part is empty, hence the two colons in a row. rfind from position
    // 0 tests for a prefix, leaving the system's reason after it open.
    EXPECT_EQ(message(migrationCommand("/usr/local/bin/missing", {})).rfind("миграция: : fork/exec", 0), 0u);
}

TEST_F(MigrationRoot, ServiceActionRunsLaunchctlOnTheSystemJob) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service action is root's";
    const migrationSystem sys = labRoot();
    // No job and no property list: print and bootstrap fail with launchctl's own status.
    fs::remove(sim.host("/Library/LaunchDaemons/com.mossbanker.velor.plist"));
    test::bootoutAll(sim.path());
    // From here the call record is expected to hold just the two launchctl runs below.
    sim.reset();
    // The bare exit status comes back, without the prefix that migrationCommand adds.
    EXPECT_EQ(message(migrationServiceAction(sys, "print")), "exit status 113");
    EXPECT_FALSE(migrationServiceAction(sys, "bootstrap"));
    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Tool, "/bin/launchctl");
    // print names domain and job in one argument, while bootstrap takes the domain and the path of
    // the property list separately.
    EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"print", "system/com.mossbanker.velor"}));
    EXPECT_EQ(calls[1].Args, (std::vector<std::string>{"bootstrap", "system",
                                                       sim.host("/Library/LaunchDaemons/com.mossbanker.velor.plist")}));
}

TEST_F(MigrationRoot, WindowActionsOpenAndQuitTheApplication) {
    // Asked before an application exists, so the unknown word is refused for itself.
    EXPECT_EQ(message(migrationWindowAction("close")), "неизвестная фаза миграции");
    layOutApplication();
    ASSERT_TRUE(migrationWindowAction("open-new")) << "open-new";
    auto running = started();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].Path, "/Applications/Велор.app/Contents/MacOS/Velor");
    // open-new hands over the channel to restore; open-old, further down, starts the same
    // executable with no arguments.
    EXPECT_EQ(running[0].Args, (std::vector<std::string>{"/Applications/Велор.app/Contents/MacOS/Velor",
                                                         "--restore-channel", "hy2-de1"}));
    EXPECT_EQ(opened().at(0).BundleID, kMigrationBundleID);

    // quit-old ends what open-new started, and quit-new later ends what open-old started: both
    // quits match the application with or without the restore arguments.
    ASSERT_TRUE(migrationWindowAction("quit-old"));
    // Checked without polling: a successful quit returns only after the process has gone.
    EXPECT_TRUE(started().empty());
    // Nothing left to quit is a success too.
    EXPECT_TRUE(migrationWindowAction("quit-new"));

    ASSERT_TRUE(migrationWindowAction("open-old"));
    running = started();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].Args, (std::vector<std::string>{"/Applications/Велор.app/Contents/MacOS/Velor"}));
    ASSERT_TRUE(migrationWindowAction("quit-new"));

    // An application that stays, or a user helper of it that stays (started
    // with further arguments), fails the quit after the tries.
    layOutApplication(true);
    ASSERT_TRUE(migrationWindowAction("open-old"));
    ASSERT_TRUE(test::within(std::chrono::seconds(5), [&] { return fs::exists(trapped()); }));
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(message(migrationWindowAction("quit-old")), "прежнее окно или его ядро не завершилось");
    // The quit must keep waiting for the process before it fails, so an early error would be
    // caught here.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1800));
    for (const auto& p : started()) ::kill(p.Pid, SIGKILL);
    // Wait for the killed process to leave the list, or the next step would find it still there.
    EXPECT_TRUE(test::within(std::chrono::seconds(2), [&] { return started().empty(); }));
    // The new application, opened with the channel to restore, is waited for alike.
    fs::remove(trapped());
    ASSERT_TRUE(migrationWindowAction("open-new"));
    // The marker was removed just before, so seeing it again means the new process has set its
    // trap; a leftover one would end this wait at once.
    ASSERT_TRUE(test::within(std::chrono::seconds(5), [&] { return fs::exists(trapped()); }));
    EXPECT_EQ(message(migrationWindowAction("quit-new")), "прежнее окно или его ядро не завершилось");
    for (const auto& p : started()) ::kill(p.Pid, SIGKILL);
    EXPECT_TRUE(test::within(std::chrono::seconds(2), [&] { return started().empty(); }));

    // A plain sleep plays the user helper: the quit is to judge it by the record written below,
    // not by what really runs.
    pid_t helper = test::spawnProcess({"/bin/sleep", "30"}, test::ownEnvironment(), "/dev/null", "/dev/null");
    ASSERT_GT(helper, 0);
    // The start time is copied into the record below, so it must be readable first.
    ASSERT_TRUE(test::within(std::chrono::seconds(2), [&] { return sim::processStart(helper) != 0; }));
    // As the application starts its user helper: not an application of its own.
    sim::OpenedProcess userHelper;
    userHelper.Proc.Pid = helper;
    userHelper.Proc.Uid = kOwner;
    userHelper.Proc.Path = "/Applications/Велор.app/Contents/Resources/helper";
    userHelper.Proc.Args = {userHelper.Proc.Path, "-engine", "/Applications/Велор.app/Contents/Resources/netcore"};
    userHelper.Start = sim::processStart(helper);
    ASSERT_TRUE(sim::appendOpened(sim.path(), userHelper));
    // No window is open any more, so the helper by itself is enough to fail the quit.
    EXPECT_EQ(message(migrationWindowAction("quit-new")), "прежнее окно или его ядро не завершилось");
    test::stopProcess(helper, SIGKILL);
    // Once it is gone the quit succeeds.
    EXPECT_TRUE(migrationWindowAction("quit-new"));
}

TEST_F(MigrationRoot, OwnerActionRunsTheWindowActionAsTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the owner action is root's";
    layOutApplication();
    // The simulated console is what the helper started in the owner's session sees; sys.consoleUID
    // serves only the gate in this process.
    sim.setConsole(kOwner);
    sim.addUser(kOwner);
    migrationSystem sys = labRoot();
    sys.consoleUID = kOwner;
    ASSERT_TRUE(migrationOwnerAction(sys, "open-old", kOwner));
    auto running = started();
    ASSERT_EQ(running.size(), 1u);
    // The test runs as root, so uid 501 on the application shows that the switch of user took
    // place.
    EXPECT_EQ(running[0].Uid, kOwner);
    EXPECT_EQ(running[0].Args, (std::vector<std::string>{"/Applications/Велор.app/Contents/MacOS/Velor"}));
    ASSERT_TRUE(migrationOwnerAction(sys, "quit-new", kOwner));
    EXPECT_TRUE(started().empty());

    // Guards the loop below, which would pass without checking anything if no such call had been
    // recorded.
    bool sawAsUser = false;
    for (const auto& c : sim.calls())
        if (c.Tool == "/bin/launchctl" && !c.Args.empty() && c.Args[0] == "asuser") {
            sawAsUser = true;
            // The tenth argument is taken from the call itself, because the loop meets both
            // open-old and quit-new. The rest is fixed: launchctl enters the owner's session, sudo
            // without a prompt becomes uid 501, and the helper gets the window action.
            EXPECT_EQ(c.Args, (std::vector<std::string>{"asuser", "501", "/usr/bin/sudo", "-n", "-H", "-u", "#501",
                                                        sys.exe, "-migration-ui-action", c.Args[9], "-migration-uid",
                                                        "501"}));
        }
    EXPECT_TRUE(sawAsUser);

    // The window action in the owner's session refuses once somebody else is at the console.
    sim.setConsole(kOwner + 1);
    // sys still names 501 as the console user, so the gate here lets the call through and the
    // refusal comes back from the started helper.
    EXPECT_FALSE(migrationOwnerAction(sys, "open-old", kOwner));
    EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace velor
