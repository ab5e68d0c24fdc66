// The system service as a process: start-up, what it serves, how it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/timefmt.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::ServiceHarness;

// Each test here runs the service as a child process through ServiceHarness and judges it only
// from outside: by socket replies, standard error, journal lines, files left on disk and exit
// status. A test builds its own harness, and StopsCleanlyOnEachSignal and
// FailedStartUpsEndWithTheirFatalText build one per case, so no service state passes from one to
// the next. The harness starts the service at once unless Options::start is false; tests that must
// plant or remove files first use that and call start() themselves. Without root the fixture skips
// the test body, since commands are sent under chosen user ids.
class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: connections are made as other users";
    }
};

TEST_F(ServiceProcess, StartsListeningForEveryUserAndJournalsTheStart) {
    ServiceHarness svc;
    ASSERT_TRUE(svc.running()) << svc.stderrText();
    struct stat st {};
    ASSERT_EQ(::stat(svc.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file-type bits, leaving the permissions alone. They must be exactly 0666:
    // connecting needs write permission on the socket file, so a narrower mode would shut out
    // ordinary users before the service could judge their commands.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(svc.stderrShows("помощник слушает " + svc.socketPath())) << svc.stderrText();
    EXPECT_TRUE(svc.journalShows("daemon", {" info помощник_запущен версия=10"}));
}

TEST_F(ServiceProcess, StatusReplyCarriesCredentialFreeChannelsInFieldOrder) {
    ServiceHarness svc;
    auto ex = svc.commandOp(0, "status");
    ASSERT_TRUE(ex.replied) << ex.raw;
    EXPECT_EQ(ex.raw.back(), '\n');
    // The order of members shows only in the raw text, because nlohmann::json keeps object keys
    // sorted once parsed. rfind with position 0 matches at the very start or not at all, so this
    // is a "begins with" test.
    EXPECT_EQ(ex.raw.rfind("{\"ok\":true,\"persistent_center_route\":true,\"center_routing\":true,\"running\":false,"
                           "\"active\":0,\"version\":\"10\",\"channels\":[",
                           0),
              0u)
        << ex.raw;
    ASSERT_EQ(ex.reply["channels"].size(), 2u);
    EXPECT_EQ(ex.reply["channels"][0]["id"], "lab-quic");
    EXPECT_EQ(ex.reply["channels"][0]["transport"], "salamander");
    // The search covers the whole raw reply rather than the channel entries, so a credential under
    // any other key would be caught too.
    for (const char* secret : {"quic-secret-password", "obfs-secret", "6f1c2d3e"})
        EXPECT_EQ(ex.raw.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ex.reply["protected"], false);
    EXPECT_EQ(ex.reply["protection_armed"], false);
    EXPECT_FALSE(svc.journalHas("daemon", {"команда"})) << "status is not journalled";
}

TEST_F(ServiceProcess, ShippedBuildServesNoChannelsUntilAProfileIsInstalled) {
    ServiceHarness::Options o;
    o.binary = "helper";
    ServiceHarness svc(o);
    auto ex = svc.commandOp(0, "status");
    ASSERT_TRUE(ex.replied) << svc.stderrText();
    // The member must be missing altogether; an empty array would fail here. The start below is
    // then refused with a text that asks for a profile, although index 0 and a secret were given.
    EXPECT_FALSE(ex.reply.contains("channels")) << ex.raw;
    auto start = svc.command(0, nlohmann::json{{"op", "start"}, {"index", 0}, {"secret", std::string(48, 'a')}});
    ASSERT_TRUE(start.replied);
    EXPECT_EQ(start.reply["error"], "сначала примените подтверждённый профиль центра");
}

TEST_F(ServiceProcess, StopsCleanlyOnEachSignal) {
    struct Case {
        int sig;
        const char* name;
    };
    // A stopped service cannot be signalled again, so each signal gets a harness of its own. For
    // SIGTERM the case expects exit status 0, no socket file, and a last entry naming
    // "terminated".
    for (Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
        SCOPED_TRACE(c.name);
        ServiceHarness svc;
        ASSERT_TRUE(svc.running());
        EXPECT_EQ(svc.stop(c.sig), 0);
        EXPECT_FALSE(std::filesystem::exists(svc.socketPath()));
        EXPECT_TRUE(svc.journalHas("daemon", {" info помощник_остановлен сигнал=" + std::string(c.name)}));
    }
}

TEST_F(ServiceProcess, SecondServiceLeavesTheRunningOneAlone) {
    ServiceHarness svc;
    ASSERT_TRUE(svc.running());
    // Engine journals the first service would own by now; a second start-up must not delete them.
    std::string engineLog = svc.logDir() + "/engine-" + localDate(std::chrono::system_clock::now()) + ".log";
    test::writeFile(engineLog, "kept\n");
    struct stat before {};
    // The inode is noted before the second start-up. A service that unlinked the path and bound it
    // again would leave a socket of the same name, so mere existence afterwards would prove
    // nothing.
    ASSERT_EQ(::stat(svc.socketPath().c_str(), &before), 0);

    // The engine path does not exist, yet the text expected is the one about a running service:
    // that check has to be what ends the start-up, before any clean-up of engine journals.
    auto second = svc.runHelper({"-daemon", "-defaults", svc.defaultsPath(), "-engine", "/nowhere/netcore"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("системный помощник уже запущен"), std::string::npos) << second.err;

    EXPECT_EQ(test::readFile(engineLog), "kept\n");
    struct stat after {};
    ASSERT_EQ(::stat(svc.socketPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the socket was replaced";
    // An untouched socket file does not show that anyone still listens on it, so the first service
    // has to answer once more.
    auto ex = svc.commandOp(0, "status");
    EXPECT_TRUE(ex.replied && ex.reply["ok"] == true);
}

TEST_F(ServiceProcess, FailedStartUpsEndWithTheirFatalText) {
    struct Case {
        const char* what;
        const char* ownerJSON;       // nullptr: no owner.json
        bool missingDefaults;
        const char* text;
    };
    // The three damaged owners must end the start-up rather than count as "no owner yet", which
    // would leave the service free to be bound to somebody else. The string \"501\" is not
    // converted to a number, and user id 0 is refused just as bindDaemonOwner refuses it.
    const std::vector<Case> cases = {
        {"missing channels list", nullptr, true, "список каналов: "},
        {"owner of user id 0", "{\"uid\":0}", false, "повреждён владелец помощника"},
        {"owner not JSON", "uid=501", false, "повреждён владелец помощника"},
        {"owner of the wrong type", "{\"uid\":\"501\"}", false, "повреждён владелец помощника"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHarness::Options o;
        o.start = false;
        ServiceHarness svc(o);
        // The service has not run yet, so its state directory is made here for owner.json to go
        // into.
        std::filesystem::create_directories(svc.stateDir());
        if (c.ownerJSON) test::writeFile(svc.stateDir() + "/owner.json", c.ownerJSON);
        if (c.missingDefaults) std::filesystem::remove(svc.defaultsPath());
        EXPECT_FALSE(svc.start());
        EXPECT_EQ(svc.exitStatus(), 1);
        EXPECT_NE(svc.stderrText().find(c.text), std::string::npos) << svc.stderrText();
        EXPECT_FALSE(std::filesystem::exists(svc.socketPath()));
        // Only the missing list is tied to the log directory: it has to fail before any journal is
        // opened. The owner cases make no claim about that directory.
        if (c.missingDefaults) {
            EXPECT_FALSE(std::filesystem::exists(svc.logDir())) << "no journal before the list loads";
        }
    }
}

TEST_F(ServiceProcess, PersistedProtectionIsReportedAndCanBeSwitchedOff) {
    ServiceHarness::Options o;
    o.start = false;
    ServiceHarness svc(o);
    std::filesystem::create_directories(svc.stateDir());
    // The three flags differ on purpose. With enabled true and the other two false, the status
    // must say protected but not armed, which shows that "protected" follows the saved switch and
    // not the live state.
    test::writeFile(svc.stateDir() + "/protection.json", "{\"enabled\":true,\"active\":false,\"armed\":false}");
    ASSERT_TRUE(svc.start()) << svc.stderrText();
    auto status = svc.commandOp(0, "status");
    EXPECT_EQ(status.reply["protected"], true);
    EXPECT_EQ(status.reply["protection_armed"], false);

    // Switching on needs an installed profile and is refused without one. Switching off, next,
    // must work without a profile, or a user whose profile is gone could not get rid of the saved
    // protection.
    auto on = svc.command(0, nlohmann::json{{"op", "protection"}, {"index", 0}, {"enabled", true}});
    EXPECT_EQ(on.reply["error"], "сначала примените проверенный профиль центра");

    // The enabled member is left out, and that counts as false: the command switches protection
    // off.
    auto off = svc.command(0, nlohmann::json{{"op", "protection"}, {"index", 0}});
    ASSERT_TRUE(off.replied);
    EXPECT_EQ(off.reply["ok"], true) << off.raw;
    EXPECT_EQ(off.reply["protected"], false);
    // The file is read back because the reply shows only the state in memory. If the file still
    // said true, the next start would bring the protection back.
    auto saved = nlohmann::json::parse(test::readFile(svc.stateDir() + "/protection.json"));
    EXPECT_EQ(saved["enabled"], false);
}

TEST_F(ServiceProcess, ClearLogsEmptiesTheServicesJournals) {
    ServiceHarness svc;
    const std::string day = localDate(std::chrono::system_clock::now());
    test::writeFile(svc.logDir() + "/incident-" + day + ".log", "old dump\n");
    test::writeFile(svc.stateDir() + "/engine.log", "older engine output\n");
    // The start line has to be in the journal before it is cleared. Written later, it would land
    // in the emptied journal and fail the check below; without it the check would pass on a
    // journal that never held anything.
    ASSERT_TRUE(svc.journalShows("daemon", {"помощник_запущен"}));
    auto ex = svc.commandOp(0, "clear_logs");
    ASSERT_TRUE(ex.replied);
    EXPECT_EQ(ex.reply["ok"], true) << ex.raw;
    // An empty daemon journal also means that clear_logs leaves no line about itself. Journals are
    // judged by their lines, while the older engine.log in the state directory must be gone as a
    // file.
    EXPECT_TRUE(svc.journalLines("daemon").empty());
    EXPECT_TRUE(svc.journalLines("incident").empty());
    EXPECT_FALSE(std::filesystem::exists(svc.stateDir() + "/engine.log"));
}

TEST_F(ServiceProcess, UnknownOpIsJournalledThenRefused) {
    ServiceHarness svc;
    svc.setConsoleOwner(501);
    // Index 7 is no reason for refusal here: the error names the command, and the journal still
    // carries the number as it was sent. The line is looked up right after the reply, so it has to
    // be written before the refusal goes out.
    auto ex = svc.command(501, nlohmann::json{{"op", "reboot"}, {"index", 7}});
    ASSERT_TRUE(ex.replied);
    EXPECT_EQ(ex.reply["ok"], false);
    EXPECT_EQ(ex.reply["error"], "неизвестная команда");
    EXPECT_TRUE(svc.journalHas("daemon", {" info команда op=reboot канал=7"}));
}

}  // namespace
}  // namespace velor
