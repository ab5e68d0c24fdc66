// Installing the system service end to end, as root in a simulated Mac: the
// user helper started from a laid-out bundle answers POST /install, the prompt
// broker runs root's copy of the script, launchd jobs really run.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "buildinfo/settings.h"
#include "helper/update/install_script.h"
#include "tests/support/install_harness.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "sim/state.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using test::ServiceHarness;

// The unprivileged side of each test: this uid owns the console and the home folder, runs the user
// helper, and is the one both kinds of socket request are sent as.
constexpr uid_t kServiceUser = 501;

// What an old service that is not this build answers: protocol "10", center
// routing, and a channel only it lists.
const char* kOldReply =
    R"({"ok":true,"version":"10","persistent_center_route":true,"center_routing":true,"running":false,"active":0,)"
    R"("channels":[{"id":"old-peer","name":"Прежний","type":"quic","server":"198.51.100.9","port":443,"sni":"old.test"}]})";

// A reply too short to hold a status line leaves status at 0, so a dropped connection fails the
// status checks and matches no expected code.
struct Http {
    int status = 0;
    std::string body;
};

// Reads the code by position: "HTTP/1.0 " is nine characters, so in "HTTP/1.0 200 OK" substr(9, 3)
// is "200". The length check comes first because substr throws when it starts past the end.
// Without the blank line that ends the headers the body stays empty.
Http parse(const std::string& raw) {
    Http h;
    if (raw.size() > 12) h.status = std::atoi(raw.substr(9, 3).c_str());
    auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) h.body = raw.substr(end + 4);
    return h;
}

struct FileInfo {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// lstat reports a symlink itself, so a link put in place of an installed file does not pass for
// its target. The 07777 mask keeps the setuid, setgid and sticky bits, so 04755 is not taken for
// 0755.
FileInfo info(const std::string& path) {
    FileInfo f;
    struct stat st {};
    // A missing path comes back with uid and gid 0, which look like root's. Callers have to check
    // exists before the owner.
    if (::lstat(path.c_str(), &st) != 0) return f;
    return {true, st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

class InstallService : public testing::Test {
protected:
    // The harness is told not to start a service of its own; the tests put one in place through
    // installService. notStarted is static because it runs in the initializer list, before the
    // fixture's members are complete.
    InstallService() : svc(notStarted()) {}
    static ServiceHarness::Options notStarted() {
        ServiceHarness::Options o;
        o.start = false;
        return o;
    }

    // Runs as root but prepares for a process that is not: the work folder is opened to 0755 so
    // that the user helper can reach the bundle and its working folder inside it.
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does,
        // with root empty and no helper started.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service, the prompt broker and a user helper as another user";
        ::chmod(work.path().c_str(), 0755);
        root = svc.root();
        svc.setConsoleOwner(kServiceUser);
        home = root + "/Users/u" + std::to_string(kServiceUser);
        fs::create_directories(home);
        // create_directories ran as root, so without this the user helper could not create its
        // state folder and control socket under its own home.
        ASSERT_EQ(::chown(home.c_str(), kServiceUser, kServiceUser), 0);
        stateDir = home + "/Library/Application Support/Velor";
        sock = stateDir + "/control.sock";
        bundle = test::layOutBundle(work / "bundle", root, test::sampleChannelsJSON(), build::helperSigningTeam);
        // A file named like the helper where the user helper starts: its start
        // path names this one, the system's record the running file.
        fs::create_directories(work / "cwd");
        test::writeFile(work / "cwd/helper", "#!/bin/sh\necho decoy\n");
        ::chmod((work / "cwd/helper").c_str(), 0755);
        // The decoy carries the right team's signature on purpose: a signature check alone would
        // accept it, so only taking the running file's real path keeps it out of the installation.
        test::signFile(root, work / "cwd/helper", build::helperSigningTeam);
    }
    void TearDown() override {
        // The guard matters beyond tidiness: kill with pid -1 signals every process it may reach,
        // and these tests run as root.
        if (helper > 0) {
            ::kill(helper, SIGKILL);
            ::waitpid(helper, nullptr, 0);
        }
        // Repeats SetUp's root check because a skipped test comes through here too.
        if (::geteuid() == 0) test::bootoutAll(root);
    }

    // The user helper from the bundle, as the user, started as "helper" from the decoy's folder.
    bool startUserHelper() {
        // argv[0] is the bare word "helper" while the program executed is the bundle's. Resolved
        // against the working folder, that word leads to the decoy.
        std::vector<std::string> argv{"helper", "-defaults", svc.defaultsPath(), "-engine", bundle.netcore};
        const std::string out = work / "user-helper.err";
        // It binds the update endpoint's fixed port: a network of its own.
        helper = test::spawnProcess(argv, svc.environment(), out, out, kServiceUser,
                                    {.exe = bundle.helper, .cwd = work / "cwd", .ownNetwork = true});
        // Up to 1000 rounds with 10 ms pauses, so at least ten seconds before giving up. Each
        // round first asks whether the child has exited, so a helper that fails at start is
        // reported at once.
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(helper, nullptr, WNOHANG) == helper) {
                // waitpid has reaped the child, so its pid may be reused. Forgetting it keeps
                // TearDown from killing a stranger.
                helper = -1;
                return false;
            }
            // The socket file can exist before anything answers on it, so only a 200 from /status
            // counts as started.
            if (fs::exists(sock) && request("GET", "/status").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On a timeout the pid stays in helper, and TearDown kills and reaps the process.
        return false;
    }
    std::string userHelperOutput() { return test::readFile(work / "user-helper.err"); }

    // Sends a request without a body over the user helper's socket. The long limit is there for
    // POST /install, whose answer carries the outcome of the whole installation, prompt and
    // service start included.
    Http request(const std::string& method, const std::string& target) {
        std::string req = method + " " + target +
                          " HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
        return parse(test::exchangeAs(kServiceUser, sock, req, false, std::chrono::seconds(180)).raw);
    }

    // What answers the command socket now.
    nlohmann::json serviceStatus() {
        // Asks the root service directly, bypassing the user helper. With no reply the result is a
        // null value: contains is false on it, and indexing it yields null, so a silent service
        // fails a comparison without throwing.
        auto ex = test::exchangeAs(kServiceUser, svc.socketPath(), "{\"op\":\"status\"}\n", false, std::chrono::seconds(5));
        return ex.replied ? ex.reply : nlohmann::json();
    }

    std::string dir(const std::string& name = "") const {
        return root + "/Library/PrivilegedHelperTools/Velor" + (name.empty() ? "" : "/" + name);
    }
    std::string plist() const { return helperPlistPath(root); }

    test::TempDir work;
    ServiceHarness svc;
    std::string root, home, stateDir, sock;
    test::Bundle bundle;
    pid_t helper = -1;
};

TEST_F(InstallService, ReplacesTheLaunchdJobsService) {
    // This build's service runs as the job, from an installation with a list of its own.
    auto old = test::buildService(root);
    // The id "old-lab" differs from the bundle's "lab-quic", so a status reply tells which of the
    // two lists the running service has loaded.
    old.channelsJSON = R"({"channels":[{"id":"old-lab","name":"Прежний","type":"quic","server":"198.51.100.9",)"
                       R"("port":443,"sni":"old.test","password":"p"}]})";
    test::installService(root, old);
    // Both texts are read before the installation replaces the files; they are compared with the
    // backup at the end.
    const std::string oldPlist = test::readFile(plist());
    const std::string oldList = test::readFile(dir("channels.json"));
    // Up once it answers.
    test::within(std::chrono::seconds(5), [&] { return serviceStatus().contains("channels"); });
    // The wait above does not report a timeout itself. A service that never came up fails the
    // assertions that follow.
    const int oldPid = test::servicePid(root);
    ASSERT_GT(oldPid, 0);
    ASSERT_EQ(serviceStatus()["channels"][0]["id"], "old-lab");
    ASSERT_TRUE(startUserHelper()) << userHelperOutput();
    test::PromptBroker broker(root);
    ASSERT_TRUE(broker.listening());
    // The answer has to be in place before the request, because request blocks this thread until
    // the installation is over.
    test::answerPrompt(root, "approve");

    Http res = request("POST", "/install");
    ASSERT_EQ(res.status, 200) << res.body << userHelperOutput();
    EXPECT_EQ(res.body, "ok");

    // The files: the bundle's, not what the start path named; owned by root.
    EXPECT_EQ(test::digestOf(dir("helper")), test::digestOf(bundle.helper));
    EXPECT_EQ(test::digestOf(dir("netcore")), test::digestOf(bundle.netcore));
    EXPECT_EQ(test::readFile(dir("channels.json")), test::readFile(bundle.channels));
    // The list is the one file with mode 0600: its channels carry passwords, so only root may read
    // it.
    struct Want {
        std::string path;
        mode_t mode;
    } files[] = {{dir(), 0755}, {dir("helper"), 0755}, {dir("netcore"), 0755}, {dir("channels.json"), 0600},
                 {plist(), 0644}};
    for (const auto& w : files) {
        FileInfo f = info(w.path);
        // Fatal, since a missing file would pass the two owner checks with its default zeros.
        ASSERT_TRUE(f.exists) << w.path;
        EXPECT_EQ(f.uid, 0u) << w.path;
        EXPECT_EQ(f.gid, 0u) << w.path;
        EXPECT_EQ(f.mode, w.mode) << w.path;
    }
    // The job's plist belongs at the system path only, not among the installed files.
    EXPECT_FALSE(fs::exists(dir("launchd.plist")));
    EXPECT_EQ(test::readFile(plist()), helperLaunchPlist(root));

    // The list is loaded and its program is the new service, which answers.
    const int pid = test::servicePid(root);
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, oldPid);
    // The /proc link names the file the process really executes, whatever its argv says. On Linux
    // it would end in " (deleted)" if that file had been removed or replaced after the start.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), dir("helper"));
    auto status = serviceStatus();
    EXPECT_EQ(status["version"], "10");
    EXPECT_EQ(status["center_routing"], true);
    // Version and center routing would read the same from the old service, so the channel id is
    // what tells the two apart.
    EXPECT_EQ(status["channels"][0]["id"], "lab-quic") << "the bundle's list, not the old one";
    EXPECT_TRUE(fs::is_directory(root + "/Library/Logs/Velor"));

    // The previous installation is kept beside it; nothing else is left.
    const std::string tools = root + "/Library/PrivilegedHelperTools";
    auto backups = test::entriesStartingWith(tools, ".Velor-backup.");
    // Fatal because backups[0] is indexed next. The prefix search finds the backup whatever the
    // rest of its name is.
    ASSERT_EQ(backups.size(), 1u);
    // Inside the backup the old folder becomes resources, with the old job's plist beside it.
    EXPECT_EQ(test::readFile(backups[0] + "/resources/channels.json"), oldList);
    EXPECT_EQ(test::readFile(backups[0] + "/launchd.plist"), oldPlist);
    EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty());
    EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-install-script.").empty());
    EXPECT_FALSE(fs::exists(stateDir + "/install-helper.sh"));

    // The user helper sees the service it installed.
    auto after = nlohmann::json::parse(request("GET", "/status").body, nullptr, false);
    EXPECT_EQ(after["helper"], true);
}

TEST_F(InstallService, ACancelledPromptChangesNothing) {
    // The scripted service always answers with kOldReply, so "old-peer" in a later status means
    // the old one is still there.
    test::installService(root, test::scriptedService(root, kOldReply));
    const std::string oldPlist = test::readFile(plist());
    const std::string oldHelper = test::digestOf(dir("helper"));
    const int oldPid = test::servicePid(root);
    ASSERT_TRUE(startUserHelper()) << userHelperOutput();
    test::PromptBroker broker(root);  // the prompt is shown and cancelled (the default answer)

    Http res = request("POST", "/install");
    EXPECT_EQ(res.status, 403);
    // The whole body is compared: a cancelled prompt has its own text, without the "установка
    // помощника: " prefix that other failures carry.
    EXPECT_EQ(res.body, "установка отменена\n");
    // An unchanged pid shows that the old job was not even restarted; stopping and loading it
    // again would have given it a new one.
    EXPECT_EQ(test::servicePid(root), oldPid);
    EXPECT_EQ(serviceStatus()["channels"][0]["id"], "old-peer");
    EXPECT_EQ(test::digestOf(dir("helper")), oldHelper);
    EXPECT_EQ(test::readFile(plist()), oldPlist);
    const std::string tools = root + "/Library/PrivilegedHelperTools";
    EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty());
    // No backup either, unlike a failure that comes after the old service was stopped, which
    // leaves one.
    EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-backup.").empty());
    EXPECT_FALSE(fs::exists(stateDir + "/install-helper.sh"));
}

// What becomes the root service must come from the build's signing team:
// another team's signature, or an ad-hoc one, stops the installation before
// the old service is touched.
TEST_F(InstallService, OnlyTheSigningTeamsCodeIsInstalled) {
    test::installService(root, test::scriptedService(root, kOldReply));
    const std::string oldPlist = test::readFile(plist());
    const std::string oldHelper = test::digestOf(dir("helper"));
    const int oldPid = test::servicePid(root);
    // Without a live pid to begin with, the later comparison could hold between two absent
    // services.
    ASSERT_GT(oldPid, 0);
    ASSERT_TRUE(startUserHelper()) << userHelperOutput();
    test::PromptBroker broker(root);
    ASSERT_TRUE(broker.listening());
    // The prompt is approved so that a refusal cannot come from the default cancel, whose text
    // would not match the checks below.
    test::answerPrompt(root, "approve");
    const std::string team = build::helperSigningTeam;
    // Each case spoils one file and leaves the other properly signed, so neither the helper's
    // check nor the engine's can stand in for the other. The empty team makes the ad-hoc
    // signature.
    struct Case {
        const char* name;
        std::string helperTeam, netcoreTeam;
    } cases[] = {
        {"the helper signed by another team", "OTHERTEAM1", team},
        {"an ad-hoc engine", team, ""},
    };
    for (const auto& c : cases) {
        auto st = sim::modifyState(root, [](sim::State& s) -> Status {
            // Starts each case from no signatures at all, so none from SetUp or the previous case
            // remains when the two bundle files are signed again.
            s.Signatures.clear();
            return {};
        });
        ASSERT_TRUE(st);
        test::signFile(root, bundle.helper, c.helperTeam);
        test::signFile(root, bundle.netcore, c.netcoreTeam);

        Http res = request("POST", "/install");
        EXPECT_EQ(res.status, 403) << c.name;
        // rfind with position 0 looks at the start only, so this is a prefix test.
        EXPECT_EQ(res.body.rfind("установка помощника: ", 0), 0u) << c.name << ": " << res.body;
        EXPECT_NE(res.body.find("does not satisfy its designated Requirement"), std::string::npos)
            << c.name << ": " << res.body;
        EXPECT_EQ(test::servicePid(root), oldPid) << c.name;
        EXPECT_EQ(serviceStatus()["channels"][0]["id"], "old-peer") << c.name;
        EXPECT_EQ(test::digestOf(dir("helper")), oldHelper) << c.name;
        EXPECT_EQ(test::readFile(plist()), oldPlist) << c.name;
        EXPECT_TRUE(test::entriesStartingWith(root + "/Library/PrivilegedHelperTools", ".Velor-stage.").empty()) << c.name;
    }
}

// A failure after the old service was stopped puts back what was there.
struct Rollback {
    // Also the last part of the test's name, so it has to be unique and without spaces or
    // punctuation.
    const char* name;
    // loaded has files and a running job, notLoaded has the files without a job, and none has
    // neither.
    enum Old { none, loaded, notLoaded } old;
    // The first fault lets launchd load the job but the service cannot start; the second makes the
    // load itself fail.
    enum Fault { newServiceNeverAnswers, bootstrapFails } fault;
    const char* says;  // what the error reports of the failure
};

// googletest finds this by argument lookup and prints the name in reports; without it the
// parameter would be dumped as raw bytes.
void PrintTo(const Rollback& r, std::ostream* os) { *os << r.name; }

class InstallRollback : public InstallService, public testing::WithParamInterface<Rollback> {};

TEST_P(InstallRollback, RestoresTheOldFolderListAndJob) {
    const Rollback& c = GetParam();
    fs::remove_all(dir());  // a Mac that never had the service
    if (c.old != Rollback::none) {
        auto old = test::scriptedService(root, kOldReply);
        // With load false the folder and plist are installed but launchd does not know the job.
        old.load = c.old == Rollback::loaded;
        test::installService(root, old);
    }
    // With no old service there is nothing to read here; the later checks then compare two reads
    // of a missing file, and the exists checks carry the weight.
    const std::string oldPlist = test::readFile(plist());
    const std::string oldHelper = test::digestOf(dir("helper"));
    ASSERT_TRUE(startUserHelper()) << userHelperOutput();
    if (c.fault == Rollback::newServiceNeverAnswers) {
        // The list is cut off only after the user helper is up, so the broken JSON meets the newly
        // installed service and not the helper that has to answer /install.
        test::writeFile(bundle.channels, "{\"channels\": ");  // the new service cannot start
    } else {
        auto st = sim::modifyState(root, [](sim::State& s) -> Status {
            // The message given here has to reappear in the reply to /install. In the loaded case
            // the old job must still be running again afterwards.
            s.ToolOverrides.push_back({"/bin/launchctl", {"bootstrap"}, 5, "", "Bootstrap failed: 5: Input/output error\n", 1});
            return {};
        });
        ASSERT_TRUE(st);
    }
    test::PromptBroker broker(root);
    test::answerPrompt(root, "approve");

    Http res = request("POST", "/install");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body.rfind("установка помощника: ", 0), 0u) << res.body;
    EXPECT_NE(res.body.find(c.says), std::string::npos) << res.body;

    EXPECT_EQ(fs::exists(dir()), c.old != Rollback::none);
    EXPECT_EQ(test::digestOf(dir("helper")), oldHelper);
    EXPECT_EQ(fs::exists(plist()), c.old != Rollback::none) << "no list without an old one";
    EXPECT_EQ(test::readFile(plist()), oldPlist);
    if (c.old == Rollback::loaded) {
        // Any live pid will do, not the earlier one: the old job was stopped on the way and comes
        // back as a new process.
        EXPECT_GT(test::servicePid(root), 0);
        EXPECT_EQ(serviceStatus()["channels"][0]["id"], "old-peer") << "the old job runs again";
    } else {
        // Covers both none and notLoaded. The rollback returns to the state it found, so it must
        // not load a job that was merely installed.
        auto state = sim::loadState(root);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->job("com.mossbanker.velor"), nullptr) << "only a job that was loaded is loaded again";
    }
    const std::string tools = root + "/Library/PrivilegedHelperTools";
    EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty());
    // A failed installation keeps one backup in all these cases, even when there was no old
    // service to save.
    EXPECT_EQ(test::entriesStartingWith(tools, ".Velor-backup.").size(), 1u);
    EXPECT_FALSE(fs::exists(stateDir + "/install-helper.sh"));
}

// Three starting states times two faults make six tests, each named by its parameter. The number
// in parentheses closes the expected message: 1 for a silent service, 5 for the failed bootstrap.
INSTANTIATE_TEST_SUITE_P(
    Failures, InstallRollback,
    testing::Values(Rollback{"FreshInstallNewServiceSilent", Rollback::none, Rollback::newServiceNeverAnswers,
                             "новый помощник не ответил (1)"},
                    Rollback{"FreshInstallBootstrapFails", Rollback::none, Rollback::bootstrapFails,
                             "Bootstrap failed: 5: Input/output error (5)"},
                    Rollback{"LoadedNewServiceSilent", Rollback::loaded, Rollback::newServiceNeverAnswers,
                             "новый помощник не ответил (1)"},
                    Rollback{"LoadedBootstrapFails", Rollback::loaded, Rollback::bootstrapFails,
                             "Bootstrap failed: 5: Input/output error (5)"},
                    Rollback{"NotLoadedNewServiceSilent", Rollback::notLoaded, Rollback::newServiceNeverAnswers,
                             "новый помощник не ответил (1)"},
                    Rollback{"NotLoadedBootstrapFails", Rollback::notLoaded, Rollback::bootstrapFails,
                             "Bootstrap failed: 5: Input/output error (5)"}),
    [](const testing::TestParamInfo<Rollback>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velor
