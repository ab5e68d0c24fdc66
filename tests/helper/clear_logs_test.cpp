// Clearing the journals of either role and the incident snapshots, and the
// verdict when a deletion fails.
#include "helper/clear_logs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "helper/tail.h"
#include "tests/helper/export_support.h"

namespace velor::test {
namespace {

// Both role records live in one fixture, so a test can clear for one role and then look at the
// other's files. The type of the record passed to clearJournals decides which files are deleted.
class ClearLogsTest : public ExportTest {
protected:
    ServiceApp service;  // the system service's record; app is the user helper's
};

TEST_F(ClearLogsTest, UserHelperClearsOnlyItsOwnJournal) {
    app.log = Journal::open(helperLogs(), "helper");
    app.log->event("info", "старт");
    // Files are matched by journal name, so an earlier day's compressed file goes too, while the
    // file of a journal named "other" stays.
    writeFile(helperLogs() + "/helper-2026-12-01.log.gz", "old");
    writeFile(helperLogs() + "/other-2026-12-01.log", "kept");
    std::filesystem::create_directories(serviceLogs());
    writeFile(sim.host(std::string(serviceEngineLog)), "not the user's");

    EXPECT_TRUE(clearJournals(app));
    EXPECT_EQ(dirNames(helperLogs()), std::vector<std::string>{"other-2026-12-01.log"});
    EXPECT_TRUE(exists(sim.host(std::string(serviceEngineLog))));

    // The next event starts a fresh file.
    app.log->event("info", "журналы_очищены");
    // Exactly one line shows two things: the earlier event is gone, and the journal that was open
    // during the deletion writes to a file that can be found again.
    EXPECT_EQ(journalLines(helperLogs(), "helper").size(), 1u);
}

TEST_F(ClearLogsTest, ServiceClearsItsJournalTheEngineTailAndEngineLog) {
    // The tail writes to this journal only when it is dumped, so the incident file first appears
    // with the dump below.
    auto incident = Journal::open(serviceLogs(), "incident");
    service.log = Journal::open(serviceLogs(), "daemon");
    service.engineLog = std::make_shared<EngineTail>(incident);
    service.log->event("info", "помощник_запущен");
    service.engineLog->write("engine line\n");
    // The dump returns the number of lines written. It has to come before the clearing, or there
    // would be no incident file to delete.
    ASSERT_EQ(service.engineLog->dump("test"), 1);
    writeFile(sim.host(std::string(serviceEngineLog)), "old engine output");
    ASSERT_EQ(dirNames(serviceLogs()).size(), 2u);

    EXPECT_TRUE(clearJournals(service));
    EXPECT_TRUE(dirNames(serviceLogs()).empty());
    EXPECT_FALSE(exists(sim.host(std::string(serviceEngineLog))));
    // The tail was emptied too: a later dump has nothing old to write.
    EXPECT_EQ(service.engineLog->dump("again"), 0);

    // Nothing left to delete is no failure.
    EXPECT_TRUE(clearJournals(service));
}

TEST_F(ClearLogsTest, FailedDeletionIsReportedAfterDeletingTheRest) {
    // Directories under journal names cannot be unlinked, even by root.
    struct Case {
        const char* what;
        std::string blocker;
    };
    service.log = Journal::open(serviceLogs(), "daemon");
    service.engineLog = std::make_shared<EngineTail>(Journal::open(serviceLogs(), "incident"));
    for (const Case& c : {Case{"daemon journal", serviceLogs() + "/daemon-2026-12-01.log"},
                          Case{"incident journal", serviceLogs() + "/incident-2026-12-01.log"},
                          Case{"engine.log", sim.host(std::string(serviceEngineLog))}}) {
        // The inner directory keeps the blocker from being empty, so a plain directory removal
        // fails as well.
        std::filesystem::create_directories(c.blocker + "/inside");
        // Dated a day after the blockers, these files show that one failed deletion does not end
        // the pass.
        writeFile(serviceLogs() + "/daemon-2026-12-02.log", "x\n");
        writeFile(serviceLogs() + "/incident-2026-12-02.log", "x\n");

        auto st = clearJournals(service);
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().what(), "не удалось удалить часть журналов");
        EXPECT_FALSE(exists(serviceLogs() + "/daemon-2026-12-02.log")) << c.what;
        EXPECT_FALSE(exists(serviceLogs() + "/incident-2026-12-02.log")) << c.what;
        // Only one obstacle may exist at a time, or the next case would fail because of this one.
        std::filesystem::remove_all(c.blocker);
    }
}

TEST_F(ClearLogsTest, IncidentSnapshots) {
    writeFile(state / "сбой-2026-12-01-0100.txt", "a");
    writeFile(state / "сбой-2026-12-02-0100.txt", "b");
    writeFile(state / "сбой-notes.log", "kept");
    writeFile(state / "state.json", "{}");
    EXPECT_TRUE(deleteIncidentSnapshots(state.path()));
    // A snapshot needs both the prefix and the .txt ending: the .log file has only the prefix and
    // stays. The logs directory is untouched too.
    EXPECT_EQ(dirNames(state.path()), (std::vector<std::string>{"logs", "state.json", "сбой-notes.log"}));

    std::filesystem::create_directories(state / "сбой-stuck.txt/inside");
    writeFile(state / "сбой-2026-12-03-0100.txt", "c");
    auto st = deleteIncidentSnapshots(state.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), "не удалось удалить часть журналов");
    EXPECT_FALSE(exists(state / "сбой-2026-12-03-0100.txt"));

    // A directory that does not exist holds nothing to delete and counts as success.
    EXPECT_TRUE(deleteIncidentSnapshots(state / "absent"));
}

TEST_F(ClearLogsTest, AllLogsFromTheUserHelper) {
    // The service's error takes precedence: when both sides fail, its message is returned and the
    // local one is dropped. A local failure is reported only if the service succeeded.
    struct Case {
        const char* what;
        bool localFails;
        const char* serviceError;  // nullptr: the service cleared its logs
        const char* want;          // nullptr: success
    };
    for (const Case& c : {
             Case{"all cleared", false, nullptr, nullptr},
             Case{"service unreachable", false, "помощник не установлен", "помощник не установлен"},
             Case{"service could not delete", false, "не удалось удалить часть журналов", "не удалось удалить часть журналов"},
             Case{"own deletion failed", true, nullptr, "не удалось удалить часть журналов"},
             Case{"both failed", true, "помощник не установлен", "помощник не установлен"},
         }) {
        // Each round opens the journal anew and writes an event, so there is something to clear
        // whatever the round before left.
        app.log = Journal::open(helperLogs(), "helper");
        app.log->event("info", "старт");
        writeFile(state / "сбой-2026-12-01-0100.txt", "a");
        if (c.localFails) std::filesystem::create_directories(helperLogs() + "/helper-2026-12-01.log/inside");
        int serviceCalls = 0;

        auto st = clearAllLogs(app, [&]() -> Status {
            ++serviceCalls;
            if (c.serviceError) return fail(c.serviceError);
            return {};
        });

        // The service is asked exactly once, even when the local deletion has failed.
        EXPECT_EQ(serviceCalls, 1) << c.what;
        if (c.want) {
            ASSERT_FALSE(st) << c.what;
            EXPECT_EQ(st.error().what(), c.want) << c.what;
        } else {
            EXPECT_TRUE(st) << c.what;
        }
        // The user helper's own logs are gone whatever the service answered.
        EXPECT_TRUE(journalLines(helperLogs(), "helper").empty()) << c.what;
        EXPECT_FALSE(exists(state / "сбой-2026-12-01-0100.txt")) << c.what;
        // Removes the obstacle of the failing cases; in the others there is nothing at this path,
        // which is no error.
        std::filesystem::remove_all(helperLogs() + "/helper-2026-12-01.log");
    }
}

}  // namespace
}  // namespace velor::test
