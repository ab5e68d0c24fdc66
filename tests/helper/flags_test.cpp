/*
 * Checks how a command line becomes a FlagParse and what the program returns for it. Three tests
 * call parseFlags in-process and look at the outcome, the message and the filled fields; another
 * searches the text of flagUsage. The last starts the built helper through a shell and looks at
 * its exit status and stderr, so it needs the binary in binDir.
 */
#include "helper/flags.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/paths.h"

namespace velor {
namespace {

// args holds what follows the program name, so its first element is already parsed as a flag.
// errorStart is read only for rejected rows.
struct ParseCase {
    const char* what;
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    const char* errorStart;  // for rejected: how the message begins
};

// The unsigned rows pin the range at 32 bits: 4294967295 is accepted and 4294967296 rejected. An
// undefined flag is an error only while flags are still being parsed, so -nope passes after a
// plain argument or after --.
TEST(Flags, OutcomesOfCommandLines) {
    const std::vector<ParseCase> cases = {
        {"no arguments", {}, FlagParse::run, ""},
        {"single dash boolean", {"-daemon"}, FlagParse::run, ""},
        {"double dash boolean", {"--daemon"}, FlagParse::run, ""},
        {"boolean with =false", {"-daemon=false"}, FlagParse::run, ""},
        {"boolean with a word", {"-daemon=yes"}, FlagParse::rejected, "invalid boolean value \"yes\" for -daemon"},
        {"-h", {"-h"}, FlagParse::help, ""},
        {"--help", {"--help"}, FlagParse::help, ""},
        {"help after a valid flag", {"-daemon", "-help"}, FlagParse::help, ""},
        {"undefined flag", {"-nope"}, FlagParse::rejected, "flag provided but not defined: -nope"},
        {"triple dash", {"---daemon"}, FlagParse::rejected, "bad flag syntax: ---daemon"},
        {"bare =", {"-=x"}, FlagParse::rejected, "bad flag syntax: -=x"},
        {"string without value", {"-defaults"}, FlagParse::rejected, "flag needs an argument: -defaults"},
        {"uint with letters", {"-migration-uid", "50x"}, FlagParse::rejected,
         "invalid value \"50x\" for flag -migration-uid"},
        {"uint negative", {"-migration-uid=-1"}, FlagParse::rejected, "invalid value \"-1\" for flag -migration-uid"},
        {"uint past 32 bits", {"-expected-console-uid=4294967296"}, FlagParse::rejected,
         "invalid value \"4294967296\" for flag -expected-console-uid"},
        {"uint largest", {"-expected-console-uid=4294967295"}, FlagParse::run, ""},
        {"undefined flag after the flags end", {"stop", "-nope"}, FlagParse::run, ""},
        {"undefined flag after --", {"--", "-nope"}, FlagParse::run, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlagParse p = parseFlags(c.args);
        EXPECT_EQ(p.outcome, c.outcome);
        if (c.outcome == FlagParse::rejected) {
            // rfind from position 0 can match only at the start, so this is a prefix test. No row
            // passes -daemon-health, so finding it below shows that the flag list was added.
            EXPECT_EQ(p.message.rfind(c.errorStart, 0), 0u) << p.message;
            EXPECT_NE(p.message.find("-daemon-health"), std::string::npos) << "the list follows the error";
        }
    }
}

TEST(Flags, ValuesLandInTheirFields) {
    // A boolean takes no value from the next argument, so -migration-uid=501 after -daemon is
    // still read as a flag, while -restore-channel needs a value and consumes -x.
    FlagParse p = parseFlags({"--defaults", "/a/channels.json", "-engine=/b/netcore", "-daemon", "-migration-uid=501",
                              "--expected-helper-version=8", "-restore-channel", "-x", "tail", "-daemon-health"});
    ASSERT_EQ(p.outcome, FlagParse::run) << p.message;
    const Flags& f = p.flags;
    EXPECT_EQ(f.defaults, "/a/channels.json");
    EXPECT_EQ(f.engine, "/b/netcore");
    EXPECT_TRUE(f.daemon);
    EXPECT_EQ(f.migrationUID, 501u);
    EXPECT_EQ(f.expectedHelperVersion, "8");
    EXPECT_EQ(f.restoreChannel, "-x") << "a value may look like a flag";
    EXPECT_FALSE(f.daemonHealth) << "parsing stopped at the first plain argument";
    EXPECT_EQ(f.rest, (std::vector<std::string>{"tail", "-daemon-health"}));
}

TEST(Flags, DefaultsAndLaterValuesWin) {
    FlagParse p = parseFlags({"-defaults=a", "-defaults=b", "-daemon", "-daemon=false"});
    ASSERT_EQ(p.outcome, FlagParse::run);
    EXPECT_EQ(p.flags.defaults, "b");
    EXPECT_FALSE(p.flags.daemon);
    // Neither this flag nor -migration-uid was passed, so these checks see the defaults.
    EXPECT_EQ(p.flags.expectedHelperVersion, "10");
    EXPECT_EQ(p.flags.migrationUID, 0u);
}

TEST(Flags, UsageListsEveryFlagWithItsHelpText) {
    std::string u = flagUsage();
    const std::vector<std::string> names = {
        "prepare-current-center-route", "migration-channel-id", "migration-owner-action", "migration-service-action",
        "install-system-helper",        "migration-ui-action",  "migration-phase",        "migration-socket",
        "migration-nonce",              "migration-uid",        "restore-channel",        "expected-helper-version",
        "expected-helper-sha256",       "expected-console-uid", "expected-running-channel", "daemon",
        "daemon-health",                "verify-bootstrap",     "defaults",               "engine"};
    // The trailing space pins the whole name: without it, -daemon would also be found inside
    // -daemon-health.
    for (const auto& n : names) EXPECT_NE(u.find("  -" + n + " "), std::string::npos) << n;
    EXPECT_NE(u.find("ожидаемый протокол проверки состояния"), std::string::npos);
    EXPECT_NE(u.find("(default \"10\")"), std::string::npos);
    EXPECT_NE(u.find("-migration-uid unsigned integer"), std::string::npos);
}

// The installer proves a copied executable runs by its -h status.
struct ProcessResult {
    // The exit code, or -1 when the shell run by std::system did not exit normally.
    int status;
    std::string err;
};

// args goes into the command unquoted, so the shell splits it: "-migration-uid abc" arrives as two
// arguments. Stdout is discarded, so err holds stderr alone, and it is read before dir goes out of
// scope.
ProcessResult runHelperBinary(const std::string& args) {
    test::TempDir dir;
    std::string cmd = test::binDir() + "/helper " + args + " 2>" + dir / "err" + " >/dev/null";
    int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::readFile(dir / "err")};
}

TEST(Flags, ExitStatusesOfTheProgram) {
    auto help = runHelperBinary("-h");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("-daemon-health"), std::string::npos);

    auto unknown = runHelperBinary("-no-such-flag");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);

    auto badValue = runHelperBinary("-migration-uid abc");
    EXPECT_EQ(badValue.status, 2);
}

}  // namespace
}  // namespace velor
