// Installing the system service, up to and through the administrator prompt:
// the refusals before it, the prompt's answers, root's run of the script and
// the wait for the new service.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/sha256.h"
#include "buildinfo/settings.h"
#include "helper/app.h"
#include "helper/command.h"
#include "helper/update/install.h"
#include "helper/update/install_script.h"
#include "tests/support/install_harness.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

// The id doubles as the name and the other fields are the same for every channel, so tests tell
// channels apart only by id and by position in the list.
Channel channel(const std::string& id) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    c.Server = "198.51.100.7";
    c.Port = 443;
    return c;
}

// The old service as the installer asks it: absent, or answering as scripted.
struct ServiceAnswer {
    // The defaults describe a current, idle service: present, version 10, not running, routing
    // provider calls. A row that writes {} gets exactly that, {false} only takes the service away,
    // and {true, "10", false, false} is the old service that cannot route and so needs the
    // preflight.
    bool present = true;
    std::string version = "10";
    bool running = false;
    bool centerRouting = true;
};

// Tests script the service by assigning to answer: the fake RPC reads that member at call time, so
// a change made after SetUp shows in the next request. prepareHelperInstall only returns the
// script's text, which is why these tests need no root and no prompt.
class InstallPrepare : public testing::Test {
protected:
    void SetUp() override {
        // The fixture holds the simulated root by reference, so whatever an earlier test left
        // under it has to be cleared first.
        sim.reset();
        app.stateDir = state.path();
        // The order matters, because app.active is an index into this list: 0 and 1 are lab
        // channels, 2 is the provider channel and 3 is the first index past the end.
        app.setChannels({channel("lab-0"), channel("lab-1"), channel("center-n1-c1")});
        app.daemonRPC = [this](const Command&) -> Result<Reply> {
            // Counted before the answer is chosen, so a failed request counts as well.
            ++asked;
            if (!answer.present) return fail("помощник не установлен");
            Reply r;
            r.OK = true;
            r.Version = answer.version;
            r.Running = answer.running;
            r.CenterRouting = answer.centerRouting;
            return r;
        };
        sys.root = sim.path();
        sys.exe = "/Applications/Велор.app/Contents/Resources/helper";
        // Equal ids make the user the console owner, which replacing an old service requires. The
        // ownership rows below override them.
        sys.realUID = 501;
        sys.consoleUID = 501;
    }
    // Both fields change under one hold of app.mu, so a reader that takes the lock cannot see the
    // new running state with the previous index.
    void setRunning(bool running, int active) {
        std::lock_guard lk(app.mu);
        app.running = running;
        app.active = active;
    }

    const test::SimRoot& sim = test::processSimRoot();
    // The prepare tests check that this folder stays empty, because preparing must leave nothing
    // behind.
    test::TempDir state;
    UserApp app;
    installSystem sys;
    ServiceAnswer answer;
    // Starts at zero in each test, since GoogleTest builds a new fixture object every time, so
    // tests can compare it with an exact number of requests.
    std::atomic<int> asked{0};
};

TEST_F(InstallPrepare, RefusalsBeforeThePrompt) {
    struct Case {
        const char* name;
        bool signedIn;
        ServiceAnswer service;
        std::string selected;
        // The pair 0 and 0 is refused although the ids match, so the owner check turns root away
        // as well as a mismatch such as 501 against 502.
        uint32_t uid, console;
        bool oldHelper;  // the install folder holds an executable
        std::string error;
    } cases[] = {
        {"signed in, no service", true, {false}, "", 501, 501, true,
         "не удалось проверить прежний помощник; вход сохранён, обновление остановлено"},
        {"signed in, older protocol", true, {true, "8"}, "", 501, 501, true,
         "не удалось проверить прежний помощник; вход сохранён, обновление остановлено"},
        {"signed in, connected", true, {true, "10", true}, "", 501, 501, true,
         "отключите Велор перед обновлением помощника"},
        {"current service, a migration channel", true, {}, "center-n1-c1", 501, 501, true,
         "выбор канала переноса доступен только при обновлении прежнего помощника"},
        {"old service, run as root", true, {true, "10", false, false}, "", 0, 0, true,
         "обновление выполняет текущий владелец Mac"},
        {"old service, another console owner", true, {true, "10", false, false}, "", 501, 502, true,
         "обновление выполняет текущий владелец Mac"},
        {"old service, no installed executable", true, {true, "10", false, false}, "", 501, 501, false,
         "не удалось проверить прежний помощник"},
        {"signed out, a migration channel", false, {}, "center-n1-c1", 501, 501, true,
         "для переноса нужен сохранённый вход"},
        {"old service, a control character in the channel id", true, {true, "10", false, false}, "center-n1\n-c1",
         501, 501, true, "недопустимый символ в команде установки"},
    };
    for (const auto& c : cases) {
        // Every input is set again on each row, because app, sys and the simulated root carry over
        // from one row to the next.
        answer = c.service;
        sys.signedIn = c.signedIn;
        sys.realUID = c.uid;
        sys.consoleUID = c.console;
        // Cleared even when the row writes the file again: the row without an installed executable
        // follows rows that had one, and a leftover would let it get past the refusal it tests.
        fs::remove_all(sim.host("/Library/PrivilegedHelperTools/Velor"));
        if (c.oldHelper) {
            fs::create_directories(sim.host("/Library/PrivilegedHelperTools/Velor"));
            test::writeFile(sim.host("/Library/PrivilegedHelperTools/Velor/helper"), "old helper");
        }
        auto got = prepareHelperInstall(app, sys, c.selected);
        // Stops the test on an unexpected success, because there would be no error to read on the
        // next line.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.error) << c.name;
    }
    // Checked once for all rows: no refusal wrote anything to the state folder.
    EXPECT_TRUE(fs::is_empty(state.path()));
}

TEST_F(InstallPrepare, SignedOutWithNoServiceGetsThePrompt) {
    // With the service absent, any request would fail, so success here already depends on the
    // installer not asking.
    answer.present = false;
    auto got = prepareHelperInstall(app, sys, "");
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(asked, 0) << "a signed-out user needs no answer from the old service";
    // A current service signed in: the plain script, no preflight.
    sys.signedIn = true;
    answer.present = true;
    auto current = prepareHelperInstall(app, sys, "");
    ASSERT_TRUE(current) << current.error().what();
    // Comparing whole texts shows that a signed-in user with a current service gets not one line
    // more than a signed-out user.
    EXPECT_EQ(*current, *got);
}

// Signed in, replacing a service that does not route provider calls: the
// staged executable keeps the login route, bound to the console owner and to
// the old executable as it is now.
TEST_F(InstallPrepare, AnOldServiceSignedInGetsThePreflight) {
    // This one flag separates the old service from the current one; the version stays 10, so the
    // routing answer alone brings in the preflight.
    answer.centerRouting = false;
    sys.signedIn = true;
    fs::create_directories(sim.host("/Library/PrivilegedHelperTools/Velor"));
    // The expected digest below is computed from the same bytes, so the script must carry the hash
    // of this file as it was when the script was prepared.
    test::writeFile(sim.host("/Library/PrivilegedHelperTools/Velor/helper"), "old helper");
    // The stage folder stays a shell variable, since its name is known only once root runs the
    // script. The uid and the digest are fixed now, as quoted words.
    const std::string call = "\"$velor_stage_dir/helper\" -prepare-current-center-route \"$velor_stage_dir\" "
                             "-expected-console-uid '501' -expected-helper-sha256 '" + sha256Hex("old helper") + "'";
    // The tail follows the digest directly, so a bare line break proves that no channel option is
    // passed when nothing was selected.
    for (const auto& [selected, tail] : {std::pair<std::string, std::string>{"", "\n"},
                                         {"center-n1-c1", " -migration-channel-id 'center-n1-c1'\n"}}) {
        auto got = prepareHelperInstall(app, sys, selected);
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_NE(got->find(call + tail), std::string::npos) << selected << "\n" << *got;
        EXPECT_NE(got->find("velor_route=" + shellQuote(centerRouteFile(sim.path(), 501)) + "\n"), std::string::npos);
    }
    // A prepared script exists only in memory; even success writes nothing here.
    EXPECT_TRUE(fs::is_empty(state.path()));
}

TEST_F(InstallPrepare, TheLegacyChannel) {
    // An index of -1 switches the check off: the shell evaluates -1 -ge 0 as false and skips the
    // block.
    const std::string none = "if [ -1 -ge 0 ]; then\n";
    struct Case {
        bool lab, running;
        int active;
        std::string check;  // what the script's channel check reads; "" for an error
    } cases[] = {
        {true, false, 1, none},
        {true, true, 1, "\"$velor_helper_dir/channels.json\" 1 'lab-1' \"$velor_stage_dir/channels.json\"\n"},
        {true, true, 2, none},  // a provider channel is not the lab's to keep
        {true, true, 3, ""},
        {true, true, -1, ""},
        // Any other build never checks, whatever runs.
        {false, true, 1, none},
        {false, true, 3, none},
    };
    for (const auto& c : cases) {
        sys.lab = c.lab;
        // With three channels, index 3 is one past the end and -1 is below the start. Both are
        // errors only for a running lab build; index 1 puts 1 and 'lab-1' into the check.
        setRunning(c.running, c.active);
        auto got = prepareHelperInstall(app, sys, "");
        // The error rows must leave the loop here, because searching for an empty string succeeds
        // in any text and would prove nothing.
        if (c.check.empty()) {
            ASSERT_FALSE(got) << c.active;
            EXPECT_EQ(got.error().message, "активный канал не найден");
            continue;
        }
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_NE(got->find(c.check), std::string::npos) << c.lab << " " << c.running << " " << c.active;
    }
}

TEST_F(InstallPrepare, TheRunningExecutableMustBeKnown) {
    sys.exe.clear();
    // The reason given here must reach the user after the colon, so that an unknown path is not
    // reported without its cause.
    sys.exeError = "the running executable is no longer at /x/helper";
    auto got = prepareHelperInstall(app, sys, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "не удалось определить путь помощника: the running executable is no longer at /x/helper");
}

// The prompt and what follows it, with root's broker of the simulated Mac.
class InstallPrompt : public InstallPrepare {
protected:
    void SetUp() override {
        // Skipping leaves SetUp at once, and GoogleTest then does not run the test body, so
        // nothing below is prepared for a user other than root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the prompt broker runs approved commands as root";
        // Runs before the lines below because it also sets app.stateDir, which is then replaced by
        // the awkward folder.
        InstallPrepare::SetUp();
        ::chmod(state.path().c_str(), 0755);
        fs::create_directories(stateDir);
        app.stateDir = stateDir;
    }
    // Counts prompts by their tool in the simulated root's call record, so a test with several
    // rows has to reset that root before each one.
    int prompts() const {
        int n = 0;
        for (const auto& c : sim.calls()) n += c.Tool == "/usr/bin/osascript";
        return n;
    }
    // A script of the installer's shape that only leaves a trace: the path it ran as.
    std::string traceScript(int status) const {
        // The shell's $0 is the path of the script being run, which tells root's copy from the
        // user's file. It is printed without a line break so that the marker holds the bare path.
        return "printf '%s' \"$0\" > " + shellQuote(marker) + "\nexit " + std::to_string(status) + "\n";
    }

    // An apostrophe, double quotes and spaces together: the path has to survive both the shell's
    // and AppleScript's quoting on its way to root.
    const std::string stateDir = state / "it's a \"home\"/Library/Application Support/Velor";
    const std::string marker = state / "ran";
};

TEST_F(InstallPrompt, AnswersOfThePrompt) {
    // The broker has to be listening before the installer opens the prompt, and it lives until the
    // end of the test to serve every row.
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    struct Case {
        const char* name;
        std::string answer, failText;
        int scriptStatus;
        std::string error;  // "" for success; else how the error begins
        std::string holds;  // and what it holds
        bool ran;
    } cases[] = {
        {"cancelled", "cancel", "", 0, "установка отменена", "", false},
        {"the prompt fails", "fail", "Сбой проверки", 0, "установка помощника: 0:", "Сбой проверки (-60007)", false},
        // osascript reports the script's error output and status.
        {"the script fails", "approve", "", 7, "установка помощника: 0:", "(7)", true},
        {"installed", "approve", "", 0, "", "", true},
    };
    for (const auto& c : cases) {
        // A fresh start for each row, so that the count of one prompt below covers this row alone.
        sim.reset();
        // The last two rows both run the script, so a marker left by the first of them would pass
        // for a run of the second.
        fs::remove(marker);
        test::answerPrompt(sim.path(), c.answer, c.failText);
        Status st = runHelperInstall(app, sys, traceScript(c.scriptStatus));
        // A cancelled or failed prompt is not shown a second time.
        EXPECT_EQ(prompts(), 1) << c.name;
        // The user's copy of the script is removed whatever the outcome, including a cancel.
        EXPECT_FALSE(fs::exists(stateDir + "/install-helper.sh")) << c.name;
        ASSERT_EQ(fs::exists(marker), c.ran) << c.name;
        if (c.ran) {
            // Root ran its own copy, not the user's file.
            EXPECT_EQ(test::readFile(marker).rfind(sim.host("/Library/PrivilegedHelperTools/.Velor-install-script."), 0), 0u)
                << c.name;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().what();
            continue;
        }
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << c.name << ": " << st.error().what();
        // For the cancelled row holds is empty and matches anything, so only the beginning is
        // checked there. The script's row must show its own status, (7).
        EXPECT_NE(st.error().message.find(c.holds), std::string::npos) << c.name << ": " << st.error().what();
    }
}

TEST_F(InstallPrompt, WaitsTwentyTimesForTheNewService) {
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(sim.path(), "approve");
    // Without routing, the reply counts as no reply: the installer must keep asking until the new
    // service itself answers, not settle for an old one.
    answer.centerRouting = false;  // answers, but does not route provider calls
    Status st = runHelperInstall(app, sys, traceScript(0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "помощник не ответил после установки");
    // The fixture's counter starts at zero and nothing asks before the script has run, so all
    // twenty requests belong to the wait.
    EXPECT_EQ(asked, 20);
}

TEST_F(InstallPrompt, AControlCharacterIsRefusedBeforeThePrompt) {
    app.stateDir = state / "line\tbreak";
    // The folder must exist, so that the refusal comes from the tab in its path and the emptiness
    // check at the end has something to open.
    fs::create_directories(app.stateDir);
    Status st = runHelperInstall(app, sys, traceScript(0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "недопустимый символ в команде установки");
    EXPECT_EQ(prompts(), 0);
    EXPECT_TRUE(fs::is_empty(app.stateDir));
}

// The preflight's lines as root runs them, with a stand-in for the staged
// executable that records how it was called and answers as the case says.
TEST_F(InstallPrompt, ThePreflightInTheScript) {
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    test::TempDir bundle;
    ::chmod(bundle.path().c_str(), 0755);
    const std::string res = bundle / "Resources";
    fs::create_directories(res);
    const std::string calls = bundle / "preflight-args", answerFile = bundle / "preflight-answer";
    // The uid must match the 501 given to withSelectedCenterPreflight below, or the test would
    // watch a different cache file from the one the script handles.
    const std::string route = centerRouteFile(sim.path(), 501);
    // "-prepare-current-center-route" replaces the route as the real one does
    // (a new file in place of whatever was there) or fails without touching it.
    test::writeFile(res + "/helper",
                    "#!/bin/sh\n"
                    "case \"$1\" in\n"
                    "-h|-daemon-health) exit 0 ;;\n"
                    "-daemon) exec /bin/sleep 60 ;;\n"
                    "-prepare-current-center-route)\n"
                    "\tprintf '%s\\n' \"$@\" \"$(/usr/bin/stat -c '%u %a' \"$2\" \"$2/b.json\" \"$2/b.sig\")\" > " +
                        shellQuote(calls) + "\n"
                    "\t[ \"$(cat " + shellQuote(answerFile) + ")\" = ok ] || { echo 'preflight: refused' >&2; exit 1; }\n"
                    "\t/bin/mkdir -p \"$(dirname " + shellQuote(route) + ")\"\n"
                    "\t/bin/rm -f " + shellQuote(route) + "\n"
                    "\tprintf 'written' > " + shellQuote(route) + " ;;\n"
                    "*) exit 2 ;;\n"
                    "esac\n");
    test::writeFile(res + "/netcore", "#!/bin/sh\nexit 0\n");
    for (const char* f : {"/helper", "/netcore"}) ::chmod((res + f).c_str(), 0755);
    test::writeFile(res + "/channels.json", test::sampleChannelsJSON());
    test::writeFile(res + "/b.json", "{\"signed\": \"list\"}");
    test::writeFile(res + "/b.sig", "signature");

    enum class Before { none, file, link };
    struct Case {
        const char* name;
        Before before;
        bool lockHeld;     // another upgrade holds the lock
        bool refuse;       // the preflight fails
        bool laterFailure; // the legacy channel check fails after it
        std::string error; // "" for success; else what it holds
    } cases[] = {
        {"no cache before, a later failure removes the written one", Before::none, false, false, true,
         "Активный канал не совпадает со списком; установка остановлена"},
        {"a later failure puts the cache back", Before::file, false, false, true,
         "Активный канал не совпадает со списком; установка остановлена"},
        {"a cache that is a link is saved and put back as a link", Before::link, false, false, true,
         "Активный канал не совпадает со списком; установка остановлена"},
        {"a refused preflight leaves the cache alone", Before::file, false, true, false, "preflight: refused"},
        {"another upgrade holds the lock", Before::file, true, false, false, "File exists"},
        {"installed: the written cache stays", Before::file, false, false, false, ""},
    };
    const std::string lock = sim.host(kAccountUpgradeLock), tools = sim.host("/Library/PrivilegedHelperTools");
    for (const auto& c : cases) {
        sim.reset();
        test::answerPrompt(sim.path(), "approve");
        // The script checks the signature of both executables against this team, so both need
        // signing before each install.
        test::signFile(sim.path(), res + "/helper", build::helperSigningTeam);
        test::signFile(sim.path(), res + "/netcore", build::helperSigningTeam);
        // Clears earlier stages, backups and the installed helper with its channel list. The
        // later-failure rows rely on that: with no installed list, the legacy check cannot confirm
        // lab-0 and stops the script.
        fs::remove_all(tools);
        fs::remove_all(fs::path(route).parent_path());
        fs::remove(helperPlistPath(sim.path()));
        // The refused row, just before the one with the held lock, leaves this record; kept, it
        // would look like a preflight run past the lock.
        fs::remove(calls);
        fs::create_directories(fs::path(route).parent_path());
        if (c.before == Before::file) {
            test::writeFile(route, "previous");
            ::chmod(route.c_str(), 0600);
        } else if (c.before == Before::link) {
            // The target does not exist, so the shell's -e test is false for this link and the
            // script finds it only through -L.
            fs::create_symlink("/nowhere/else.center-route", route);
        }
        // The lock is a folder and lies inside tools, so it must be made after tools is cleared.
        // The script's own mkdir then fails on it.
        if (c.lockHeld) fs::create_directories(lock);
        test::writeFile(answerFile, c.refuse ? "refuse" : "ok");

        // Index 0 turns on the legacy check, which stands right after the preflight, so the route
        // has already been replaced when it fails. With -1 the check is skipped.
        auto plain = renderHelperInstallScript(sim.path(), res + "/helper", res, helperLaunchPlist(sim.path()),
                                               c.laterFailure ? 0 : -1, "lab-0");
        ASSERT_TRUE(plain) << plain.error().what();
        auto script = withSelectedCenterPreflight(sim.path(), *plain, res, 501, std::string(64, 'a'), "center-n1-c1");
        ASSERT_TRUE(script) << script.error().what();
        Status st = runHelperInstall(app, sys, script->text());
        test::bootoutAll(sim.path());

        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().what();
        } else {
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().message.rfind("установка помощника: ", 0), 0u) << c.name << ": " << st.error().what();
            EXPECT_NE(st.error().message.find(c.error), std::string::npos) << c.name << ": " << st.error().what();
        }
        // The preflight ran from the stage, root's and closed, with the signed list staged.
        if (c.lockHeld) {
            EXPECT_FALSE(fs::exists(calls)) << c.name << ": nothing runs past the lock";
        } else {
            std::string args = test::readFile(calls);
            const std::string stage = tools + "/.Velor-stage.";
            EXPECT_EQ(args.rfind("-prepare-current-center-route\n" + stage, 0), 0u) << c.name << ": " << args;
            // The last three lines are owner and mode of the stage folder, the list and the
            // signature: root alone can enter the folder or read the files while the preflight
            // runs.
            EXPECT_NE(args.find("\n-expected-console-uid\n501\n-expected-helper-sha256\n" + std::string(64, 'a') +
                                "\n-migration-channel-id\ncenter-n1-c1\n0 700\n0 600\n0 600\n"),
                      std::string::npos)
                << c.name << ": " << args;
        }
        EXPECT_EQ(fs::exists(lock), c.lockHeld) << c.name << ": only this script's own lock is removed";

        // The route cache.
        const bool kept = c.refuse || c.lockHeld || c.laterFailure;
        if (c.before == Before::link && kept) {
            ASSERT_TRUE(fs::is_symlink(route)) << c.name;
            EXPECT_EQ(fs::read_symlink(route), "/nowhere/else.center-route") << c.name;
        } else if (c.before == Before::none && kept) {
            // symlink_status does not follow links, so a dangling link left at the route would be
            // noticed too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(route))) << c.name;
        } else {
            ASSERT_FALSE(fs::is_symlink(route)) << c.name;
            EXPECT_EQ(test::readFile(route), kept ? "previous" : "written") << c.name;
            struct stat st{};
            ASSERT_EQ(::lstat(route.c_str(), &st), 0) << c.name;
            // The mode is compared only for a kept cache, where 0600 was set above; a newly
            // written file takes its mode from root's umask.
            if (kept) {
                EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
            }
        }
        // The saved copy stays in the backup folder, beside the old installation's.
        if (!c.lockHeld && c.before == Before::file && !kept) {
            auto backups = test::entriesStartingWith(tools, ".Velor-backup.");
            // Exactly one backup, because tools was emptied before the row; the next line reads it
            // by index.
            ASSERT_EQ(backups.size(), 1u) << c.name;
            EXPECT_EQ(test::readFile(backups[0] + "/center-route"), "previous") << c.name;
        }
        // The stage goes on every path, after success as after each failure.
        EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty()) << c.name;
    }
}

}  // namespace
}  // namespace velor
