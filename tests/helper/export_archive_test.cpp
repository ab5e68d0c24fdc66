// The export archive read back with a standard zip reader: entries, order,
// compression, contents, default path, and what a failed export leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "helper/export.h"
#include "common/text.h"
#include "helper/tunnel/foreign_vpn.h"
#include "tests/helper/export_support.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;

// Lays journals, snapshots and state files down in simulated folders, runs the export over them
// and checks the zip, the folder around it or the error. The fixture pins the moment of export, so
// the file name, the summary heading and the age limit on snapshots give the same result on every
// run. Tests that expect success mostly go through exportTo; those that expect an error or change
// process-wide settings call exportJournals themselves. Two tests skip the archive and compare the
// text of the network snapshot alone. Sources have to be in place before the export is called.
class ExportArchiveTest : public ExportTest {
protected:
    // Not const, because the default-path test moves it forward between two exports.
    SysTime now = localTime(2026, 12, 16, 6, 5, 4);

    // An empty `to` asks for the default path. A failed export is recorded and gives "", so the
    // caller runs on and its own checks fail too.
    std::string exportTo(const std::string& to) {
        auto r = exportJournals(app, to, now);
        EXPECT_TRUE(r) << (r ? "" : r.error().what());
        return r ? *r : "";
    }
};

TEST_F(ExportArchiveTest, HoldsEverySourceInOrderCompressedWithoutTimes) {
    writeFile(helperLogs() + "/helper-2026-12-15.log", "2026-12-15T10:00:00.000+03:00 info старт\n");
    writeFile(helperLogs() + "/helper-2026-12-16.log", "2026-12-16T05:00:00.000+03:00 info проверка\n");
    // Sits among the journals without their naming, so it must be absent from the entry list
    // below.
    writeFile(helperLogs() + "/notes.txt", "not a journal\n");
    std::filesystem::create_directories(serviceLogs());
    writeFile(serviceLogs() + "/daemon-2026-12-16.log", "2026-12-16T05:00:01.000+03:00 info ядро_запуск\n");
    // The expected list puts this dump ahead of the daemon journal, although "daemon" sorts before
    // "incident" by name.
    writeFile(serviceLogs() + "/incident-2026-12-14.log", "dump\n");
    writeFile(sim.host(std::string(serviceEngineLog)), "old engine output\n");

    // Snapshots 8 and 6 days old and one of today; only the last two are recent.
    const std::string old = state / "сбой-2026-12-08-0600.txt";
    const std::string recent = state / "сбой-2026-12-10-0600.txt";
    const std::string today = state / "сбой-2026-12-16-0500.txt";
    writeFile(old, "old");
    writeFile(recent, "six days");
    writeFile(today, "today");
    // A file just written carries the real clock's time, so each age is set by hand against the
    // pinned now. With a limit of seven days, the one 8 days old drops out, and those of 6 days
    // and one hour stay.
    setModified(old, now - 8 * 24h);
    setModified(recent, now - 6 * 24h);
    setModified(today, now - 1h);
    writeFile(state / "other.txt", "unrelated");

    writeFile(state / "state.json", "{\"channel\":\"a\"}");
    writeFile(foreignVPNFile(state.path()), "{\"version\":3}");

    // Echoing $* puts the arguments into the output, so the check of network-now.txt also proves
    // which options each tool was run with.
    tool("/usr/sbin/netstat", "echo \"routes $*\"");
    tool("/usr/sbin/scutil", "echo \"dns $*\"");
    tool("/sbin/ifconfig", "echo interfaces");

    TempDir out;
    std::string path = exportTo(out / "x.zip");
    EXPECT_EQ(path, out / "x.zip");
    auto entries = readZip(path);
    // The whole list is compared, so a stray file, a missing one or a changed order all fail.
    // Snapshots named сбой-* on disk appear as incident-* in the archive.
    EXPECT_EQ(entryNames(entries), (std::vector<std::string>{
                                       "summary.txt",
                                       "helper/helper-2026-12-15.log",
                                       "helper/helper-2026-12-16.log",
                                       "service/incident-2026-12-14.log",
                                       "service/daemon-2026-12-16.log",
                                       "service/engine-before-journals.log",
                                       "incidents/incident-2026-12-10-0600.txt",
                                       "incidents/incident-2026-12-16-0500.txt",
                                       "state/state.json",
                                       "state/foreign-vpn.json",
                                       "network-now.txt",
                                   }));
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, 8) << e.name;  // deflate
        // The zip format's earliest time: none of the export's own.
        EXPECT_EQ(e.dateTime, (std::vector<int>{1980, 1, 1, 0, 0, 0})) << e.name;
    }
    // The checks above only record a failure and go on, so the count is asserted before entries[0]
    // is indexed.
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_TRUE(startsWith(entries[0].data, "Велор, выгрузка журналов 2026-12-16 06:05:04 +03:00\n"));
    EXPECT_EQ(entry(entries, "helper/helper-2026-12-16.log")->data, "2026-12-16T05:00:00.000+03:00 info проверка\n");
    EXPECT_EQ(entry(entries, "service/engine-before-journals.log")->data, "old engine output\n");
    EXPECT_EQ(entry(entries, "incidents/incident-2026-12-10-0600.txt")->data, "six days");
    EXPECT_EQ(entry(entries, "state/state.json")->data, "{\"channel\":\"a\"}");
    EXPECT_EQ(entry(entries, "state/foreign-vpn.json")->data, "{\"version\":3}");
    EXPECT_EQ(entry(entries, "network-now.txt")->data,
              "=== /usr/sbin/netstat -rn -f inet\nroutes -rn -f inet\n\n"
              "=== /usr/sbin/scutil --dns\ndns --dns\n\n"
              "=== /sbin/ifconfig\ninterfaces\n\n");
}

// The service's log folder is never created here. Its absence must cost only the service/ entries
// and not fail the export; the foreign VPN file is missing too and is simply skipped.
TEST_F(ExportArchiveTest, WithoutTheServiceStillHoldsTheHelperSide) {
    writeFile(helperLogs() + "/helper-2026-12-16.log", "2026-12-16T05:00:00.000+03:00 info проверка\n");
    writeFile(state / "state.json", "{}");
    TempDir out;
    auto entries = readZip(exportTo(out / "x.zip"));
    EXPECT_EQ(entryNames(entries), (std::vector<std::string>{"summary.txt", "helper/helper-2026-12-16.log",
                                                             "state/state.json", "network-now.txt"}));
}

TEST_F(ExportArchiveTest, FailingOrMissingToolsLeaveTheirSectionsEmpty) {
    // Output printed before a non-zero exit is thrown away: "partial" must not show up, yet the
    // heading stays, so a reader can tell which tool gave nothing.
    tool("/usr/sbin/netstat", "echo partial; exit 1");
    noTool("/usr/sbin/scutil");
    tool("/sbin/ifconfig", "echo lo0");
    EXPECT_EQ(fullNetworkSnapshot(),
              "=== /usr/sbin/netstat -rn -f inet\n\n"
              "=== /usr/sbin/scutil --dns\n\n"
              "=== /sbin/ifconfig\nlo0\n\n");
}

TEST_F(ExportArchiveTest, SnapshotOfTheSimulatedMac) {
    // Each tool's output stands unchanged under its heading.
    auto run = [](const std::string& path, std::vector<std::string> args) {
        platform::ToolRun r;
        r.path = path;
        r.args = std::move(args);
        auto out = platform::runTool(r);
        EXPECT_TRUE(out && out->status == 0) << path;
        return out ? out->out : "";
    };
    const std::string routes = run("/usr/sbin/netstat", {"-rn", "-f", "inet"});
    const std::string dns = run("/usr/sbin/scutil", {"--dns"});
    const std::string interfaces = run("/sbin/ifconfig", {});
    // Without these two checks, tools that printed nothing would make both sides of the comparison
    // below equally empty and the test would still pass.
    EXPECT_NE(routes.find("192.168.1.1"), std::string::npos);
    EXPECT_NE(interfaces.find("en0"), std::string::npos);
    EXPECT_EQ(fullNetworkSnapshot(), "=== /usr/sbin/netstat -rn -f inet\n" + routes + "\n=== /usr/sbin/scutil --dns\n" +
                                         dns + "\n=== /sbin/ifconfig\n" + interfaces + "\n");
}

TEST_F(ExportArchiveTest, DefaultPathIsInDownloadsAndTheSameMinuteOverwrites) {
    // The default path hangs off the home of the user running the export, so the test asks for the
    // same uid's home.
    auto home = platform::homeDir(::getuid());
    ASSERT_TRUE(home);
    std::filesystem::create_directories(*home + "/Downloads");
    const std::string expected = *home + "/Downloads/Велор-журналы-2026-12-16-0605.zip";
    EXPECT_EQ(exportName(now), "Велор-журналы-2026-12-16-0605.zip");

    writeFile(state / "state.json", "first");
    EXPECT_EQ(exportTo(""), expected);
    writeFile(state / "state.json", "second");
    // 06:05:04 becomes 06:05:34, still 0605 in the name, so the second export lands on the first
    // one's path.
    now += 30s;
    EXPECT_EQ(exportTo(""), expected);
    auto entries = readZip(expected);
    ASSERT_NE(entry(entries, "state/state.json"), nullptr);
    EXPECT_EQ(entry(entries, "state/state.json")->data, "second");
    // A single name in the folder shows that the second export made no numbered copy and left no
    // working file behind.
    EXPECT_EQ(dirNames(*home + "/Downloads"), std::vector<std::string>{"Велор-журналы-2026-12-16-0605.zip"});
}

TEST_F(ExportArchiveTest, FileModeIsOpenToAllBeforeTheCreationMask) {
    struct Case {
        mode_t mask, mode;
    };
    // The file is asked for with 0666 and the mask takes bits away: 0666 less 022 is 0644, less
    // 027 is 0640, and a zero mask leaves 0666.
    for (Case c : {Case{022, 0644}, Case{027, 0640}, Case{0, 0666}}) {
        TempDir out;
        // The mask belongs to the whole process, so it is put back right after the export, before
        // an assertion can leave the test early.
        mode_t before = ::umask(c.mask);
        auto r = exportJournals(app, out / "x.zip", now);
        ::umask(before);
        ASSERT_TRUE(r) << r.error().what();
        struct stat st {};
        ASSERT_EQ(::stat((out / "x.zip").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "mask " << std::oct << c.mask;
    }
}

TEST_F(ExportArchiveTest, UnusableDestinationFailsAndLeavesNothing) {
    struct Case {
        const char* to;
        const char* error;
    };
    // The two cases fail at different stages. A missing parent folder stops the export at open; an
    // existing folder at the destination is met only at the final rename, when the data is already
    // written under another name and has to be removed.
    for (Case c : {Case{"missing/x.zip", "open %s: no such file or directory"},
                   Case{"folder", "rename %s: is a directory"}}) {
        TempDir out;
        std::filesystem::create_directories(out / "folder/inside");
        const std::string to = out / c.to;
        auto r = exportJournals(app, to, now);
        ASSERT_FALSE(r) << c.to;
        std::string want = c.error;
        // The error must name the destination the user gave, not the working file, even when
        // opening is what failed.
        want.replace(want.find("%s"), 2, to);
        EXPECT_EQ(r.error().what(), want);
        EXPECT_EQ(dirNames(out.path()), std::vector<std::string>{"folder"}) << c.to;
        EXPECT_EQ(dirNames(out / "folder"), std::vector<std::string>{"inside"}) << c.to;
    }
}

TEST_F(ExportArchiveTest, FailedWriteKeepsTheOlderFileAndLeavesNoPartialOne) {
    // A journal that cannot be compressed below the child's file-size limit.
    std::mt19937 gen(7);
    // Random bytes do not shrink under deflate, so 256 KiB stays well over the 64 KiB limit. The
    // fixed seed makes each run use the same bytes.
    std::string noise(256 * 1024, '\0');
    for (auto& ch : noise) ch = static_cast<char>(gen());
    writeFile(helperLogs() + "/helper-2026-12-16.log", noise);

    TempDir out;
    const std::string path = out / "x.zip";
    writeFile(path, "older export");

    // The size limit and the ignored signal would hold for the rest of the test program, so they
    // are set in a child that ends with this check.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Writes past 64 KiB fail with EFBIG instead of killing the child.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = exportJournals(app, path, now);
        // _exit skips the exit handlers and stdio buffers copied from the parent; the exit code is
        // the child's only report.
        if (r) ::_exit(10);
        ::_exit(r.error().what() == "write " + path + ": file too large" ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the export succeeded, 11: another error";
    EXPECT_EQ(readFile(path), "older export");
    EXPECT_EQ(dirNames(out.path()), std::vector<std::string>{"x.zip"});
}

TEST_F(ExportArchiveTest, LinkAtTheDestinationIsReplacedNotFollowed) {
    TempDir out;
    const std::string victim = out / "victim";
    writeFile(victim, "keep me");
    const std::string path = out / "x.zip";
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    exportTo(path);
    struct stat st {};
    // lstat looks at the path itself. stat would follow a surviving link to the victim, also a
    // regular file, and hide the failure.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(readZip(path).empty());
}

TEST_F(ExportArchiveTest, SpecialFilesAmongTheSourcesAreLeftOut) {
    // A FIFO named like a journal would block a reader that opened it blindly.
    const std::string fifo = helperLogs() + "/helper-2026-12-15.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // An ordinary journal beside the FIFO shows that only the special file is skipped, not the
    // folder.
    writeFile(helperLogs() + "/helper-2026-12-16.log", "x\n");
    TempDir out;
    auto entries = readZip(exportTo(out / "x.zip"));
    EXPECT_EQ(entry(entries, "helper/helper-2026-12-15.log"), nullptr);
    EXPECT_NE(entry(entries, "helper/helper-2026-12-16.log"), nullptr);
}

}  // namespace
}  // namespace velor::test
