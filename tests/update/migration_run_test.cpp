// The lab migration run as the owner starts it, as root in a simulated Mac
// with the old generation's service as the launchd job and the old
// application open: the refusals before the prompt, the lock, and the rollback
// of a transaction whose new service never comes up on the lab channel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/sha256.h"
#include "buildinfo/settings.h"
#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/install_harness.h"
#include "tests/support/migration_bundle.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using test::ServiceHarness;

constexpr uid_t kRunOwner = 501;
const char* const kRunApp = "/Applications/Велор.app";
const char* const kRunPHT = "/Library/PrivilegedHelperTools";

class MigrationRun : public testing::Test {
protected:
    MigrationRun() : svc(notStarted()) {}
    static ServiceHarness::Options notStarted() {
        ServiceHarness::Options o;
        o.start = false;
        return o;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: launchd jobs, the prompt broker and the owner's processes";
        root = svc.root();
        ::chmod(work.path().c_str(), 0755);
        svc.setConsoleOwner(kRunOwner);
        // A short home: the coordinator's socket path must fit a Unix address.
        ASSERT_TRUE(sim::addUser(root, kRunOwner, "owner", "/U"));
        stateDir = root + "/U/Library/Application Support/Velor";
        fs::create_directories(stateDir);
        for (const std::string& d : {root + "/U", root + "/U/Library", root + "/U/Library/Application Support", stateDir})
            ASSERT_EQ(::chown(d.c_str(), kRunOwner, kRunOwner), 0);
        writeOwned(stateDir + "/state.json", "{\"autoconnect\":true}");

        // The old generation: its service running, its application open.
        test::installService(root, test::oldGenerationService(root));
        oldServiceSHA = test::digestOf(root + std::string(kRunPHT) + "/Velor/helper");
        test::MigrationBundle old;
        old.helperScript = "#!/bin/sh\nexec sleep 300\n";
        fs::create_directories(work / "old");
        const std::string oldApp = test::layOutMigrationBundle(work / "old", root, old);
        fs::rename(oldApp, root + kRunApp);
        fs::permissions(root + "/Applications", fs::perms(0755));
        test::writeFile(root + kRunApp + "/Contents/Resources/generation", "old");
        auto open = test::runInstalledTool(root, "/usr/bin/open", {"-n", kRunApp}, kRunOwner);
        ASSERT_EQ(open.status, 0) << open.err;
        ASSERT_EQ(openedApps().size(), 1u);

        test::MigrationBundle fresh;
        fresh.team = build::helperSigningTeam;
        fs::create_directories(work / "new");
        bundle = test::layOutMigrationBundle(work / "new", root, fresh);
    }
    void TearDown() override {
        if (::geteuid() != 0) return;
        for (const auto& o : sim::openedProcesses(root)) ::kill(o.Proc.Pid, SIGKILL);
        test::bootoutAll(root);
    }

    void writeOwned(const std::string& path, const std::string& text) {
        test::writeFile(path, text);
        ASSERT_EQ(::chown(path.c_str(), kRunOwner, kRunOwner), 0);
    }
    std::vector<sim::OpenedProcess> openedApps() const { return sim::openedProcesses(root); }

    // The owner starts the bundle's helper with -install-system-helper.
    test::ProcessResult migrate(const std::string& exe) {
        const std::string out = work / "migrate.out", err = work / "migrate.err";
        fs::remove(out);
        fs::remove(err);
        // A network of its own: the new application's user helper, started
        // from here, binds the update endpoint's fixed port.
        pid_t pid = test::spawnProcess({"helper", "-install-system-helper"}, svc.environment(), out, err, kRunOwner,
                                       {.exe = exe, .cwd = work.path(), .ownNetwork = true});
        test::ProcessResult r;
        auto status = test::waitExit(pid, std::chrono::seconds(150));
        if (!status) test::stopProcess(pid, SIGKILL);
        r.status = status.value_or(-2);
        r.out = test::readFile(out);
        r.err = test::readFile(err);
        return r;
    }
    std::string newHelper() const { return bundle + "/Contents/Resources/helper"; }

    // Nothing of the old generation was touched.
    void expectOldUntouched(pid_t servicePid) {
        EXPECT_EQ(test::servicePid(root), servicePid);
        EXPECT_EQ(test::digestOf(root + std::string(kRunPHT) + "/Velor/helper"), oldServiceSHA);
        EXPECT_EQ(test::readFile(root + kRunApp + "/Contents/Resources/generation"), "old");
        EXPECT_EQ(openedApps().size(), 1u);
        EXPECT_TRUE(test::entriesStartingWith(root + "/Applications", ".Velor-migration-").empty());
    }

    ServiceHarness svc;
    test::TempDir work;
    std::string root, stateDir, bundle, oldServiceSHA;
};

TEST_F(MigrationRun, RefusalsBeforeThePromptLeaveEverythingAsItWas) {
    const pid_t service = test::servicePid(root);
    ASSERT_GT(service, 0);
    // The prompt would be approved: a refusal must come before it.
    test::PromptBroker broker(root);
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(root, "approve");

    const std::string fromBundle = "запустите помощник из подготовленного нового пакета приложения";
    const std::string centre = "лабораторная миграция прежнего канала недоступна после подключения устройства к центру";
    // Another bundle name, and the installed application itself.
    fs::create_directories(work / "other");
    const std::string other = work / "other/Другой.app";
    fs::create_directories(other);
    fs::copy(bundle, other, fs::copy_options::recursive);
    ::chmod(other.c_str(), 0755);
    ::chmod((work / "other").c_str(), 0755);
    auto r = migrate(other + "/Contents/Resources/helper");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fromBundle), std::string::npos) << r.err;
    std::error_code ec;
    fs::create_hard_link(test::binDir() + "/helper-test", root + kRunApp + "/Contents/Resources/helper-test", ec);
    ASSERT_FALSE(ec) << ec.message();
    r = migrate(root + kRunApp + "/Contents/Resources/helper-test");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fromBundle), std::string::npos) << r.err;
    fs::remove(root + kRunApp + "/Contents/Resources/helper-test");

    // A device linked to the centre, even as a dangling link.
    fs::create_symlink("/nowhere", stateDir + "/center-enabled");
    r = migrate(newHelper());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(centre), std::string::npos) << r.err;
    fs::remove(stateDir + "/center-enabled");

    // Autoconnect off.
    writeOwned(stateDir + "/state.json", "{}");
    r = migrate(newHelper());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("сначала включите автоматическое подключение"), std::string::npos) << r.err;
    writeOwned(stateDir + "/state.json", "{\"autoconnect\":true}");

    // The installed application's first channel differs from the new one in one field.
    const std::string installedList = root + kRunApp + "/Contents/Resources/channels.json";
    const std::string list = test::readFile(installedList);
    test::writeFile(installedList, std::string(list).replace(list.find("lab-password"), 12, "lab-passwore"));
    r = migrate(newHelper());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("прежний и новый списки не совпадают"), std::string::npos) << r.err;
    test::writeFile(installedList, list);

    // A bundle holding a named pipe.
    ::mkfifo((bundle + "/Contents/Resources/pipe").c_str(), 0644);
    r = migrate(newHelper());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("необычный файл в пакете миграции"), std::string::npos) << r.err;
    fs::remove(bundle + "/Contents/Resources/pipe");

    // The shipped build stops at its switch after the same first checks.
    const std::string shipped = bundle + "/Contents/Resources/helper-shipped";
    fs::copy_file(test::binDir() + "/helper", shipped);
    ::chmod(shipped.c_str(), 0755);
    r = migrate(shipped);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("требуется лабораторная сборка владельца"), std::string::npos) << r.err;
    fs::remove(shipped);

    bool prompted = false;
    for (const auto& c : sim::readCalls(root).value_or(std::vector<sim::ToolCall>{}))
        if (c.Tool == "/usr/bin/osascript" && !c.Args.empty() && c.Args.back().find("do shell script") == 0) prompted = true;
    EXPECT_FALSE(prompted);
    expectOldUntouched(service);
    EXPECT_TRUE(test::entriesStartingWith(stateDir, ".migration-").empty());
}

TEST_F(MigrationRun, ASecondMigrationStopsAtTheLock) {
    const pid_t service = test::servicePid(root);
    test::PromptBroker broker(root);
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(root, "approve");
    const std::string lock = root + std::string(kRunPHT) + "/.Velor-migration.lock";
    fs::create_directories(lock);
    auto r = migrate(newHelper());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("миграция не завершена: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Другая миграция уже выполняется или требует проверки"), std::string::npos) << r.err;
    // The lock is the other migration's: it stays.
    EXPECT_TRUE(fs::is_directory(lock));
    expectOldUntouched(service);
    EXPECT_TRUE(test::entriesStartingWith(root + kRunPHT, ".Velor-migration-check.").empty());
    EXPECT_TRUE(test::entriesStartingWith(stateDir, ".migration-").empty());
}

// The new service answers, the new application opens, but the lab channel
// never comes up on the new service: everything goes back, and says so.
TEST_F(MigrationRun, NewServiceNeverHealthyRollsBack) {
    const std::string oldPlist = test::readFile(root + "/Library/LaunchDaemons/com.mossbanker.velor.plist");
    const auto oldApp = openedApps();
    ASSERT_EQ(oldApp.size(), 1u);
    test::PromptBroker broker(root);
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(root, "approve");

    auto r = migrate(newHelper());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("миграция не завершена: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("новый помощник не восстановил прежний канал"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Прежнее окно, помощник и соединение восстановлены"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Резервные копии сохранены"), std::string::npos) << r.err;

    // The old service is back under its own property list, from its own files.
    EXPECT_GT(test::servicePid(root), 0);
    EXPECT_EQ(test::digestOf(root + std::string(kRunPHT) + "/Velor/helper"), oldServiceSHA);
    EXPECT_EQ(test::readFile(root + "/Library/LaunchDaemons/com.mossbanker.velor.plist"), oldPlist);
    // The old application is back and open again, a new process of it.
    EXPECT_EQ(test::readFile(root + kRunApp + "/Contents/Resources/generation"), "old");
    auto now = openedApps();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].Proc.Pid, oldApp[0].Proc.Pid);
    EXPECT_EQ(now[0].Proc.Args, (std::vector<std::string>{std::string(kRunApp) + "/Contents/MacOS/Velor"}));
    EXPECT_EQ(now[0].Proc.Uid, kRunOwner);

    // The new application was opened with the lab channel to restore, then quit.
    bool openedNew = false;
    for (const auto& c : sim::readCalls(root).value_or(std::vector<sim::ToolCall>{}))
        if (c.Tool == "/usr/bin/open" &&
            c.Args == std::vector<std::string>{"-n", root + kRunApp, "--args", "--restore-channel", "hy2-de1"})
            openedNew = true;
    EXPECT_TRUE(openedNew);

    // The backups stay; the stages, the checker, the lock and the owner's folder go.
    EXPECT_EQ(test::entriesStartingWith(root + kRunPHT, ".Velor-backup.").size(), 1u);
    EXPECT_EQ(test::entriesStartingWith(root + "/Applications", ".Velor-migration-backup.").size(), 1u);
    EXPECT_TRUE(test::entriesStartingWith(root + "/Applications", ".Velor-migration-stage.").empty());
    EXPECT_TRUE(test::entriesStartingWith(root + kRunPHT, ".Velor-stage.").empty());
    EXPECT_TRUE(test::entriesStartingWith(root + kRunPHT, ".Velor-migration-check.").empty());
    EXPECT_TRUE(test::entriesStartingWith(root + kRunPHT, ".Velor-migration-script.").empty());
    EXPECT_FALSE(fs::exists(root + std::string(kRunPHT) + "/.Velor-migration.lock"));
    EXPECT_TRUE(test::entriesStartingWith(stateDir, ".migration-").empty());
}

}  // namespace
}  // namespace velor
