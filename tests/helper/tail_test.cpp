/*
 * Exercises a memory buffer of recent engine output that reaches the incident journal when a dump
 * is asked for. The tests feed text to write(), which splits it into lines stamped with the time
 * of arrival, then call dump() and read the journal files back. A dump returns the number of lines
 * it wrote, not counting the event line it puts in front of them, and with nothing new it writes
 * nothing. Lines leave the buffer by being dumped, by age, by the size limit or by clear(). Tail,
 * journal and expected stamps share one manual clock, so a test takes its stamp before moving the
 * clock.
 */
#include "helper/tail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/timefmt.h"
#include "tests/helper/journal_support.h"
#include "tests/support/paths.h"

using namespace velor;
using namespace velor::test;
using namespace std::chrono;

namespace {

// An engine tail writing into the incident journal of a temporary directory,
// on a manual clock in UTC.
struct TailFixture : ::testing::Test {
    // The order of these members matters: the time zone and the clock are in force before the
    // journal is opened, and the tail, which writes into the journal, is destroyed first.
    ScopedTZ tz{"UTC0"};
    ManualClock clk{SysTime(milliseconds(1797400504007LL))};
    ScopedClock use{clk};
    TempDir tmp;
    std::shared_ptr<Journal> incident = Journal::open(tmp.path(), "incident");
    EngineTail tail{incident};

    std::vector<std::string> written() { return journalLines(tmp.path(), "incident"); }
    std::string stamp() { return journalTime(clk.now()); }
};

}  // namespace

TEST_F(TailFixture, DumpWritesEventThenLinesOnce) {
    const std::string t1 = stamp();
    tail.write("\x1b[32mstarting\x1b[0m\nlistening on 127.0.0.1:9090\n");
    clk.advance(milliseconds(250));
    const std::string t2 = stamp();
    tail.write("ERROR dial tcp: connection refused\n");
    clk.advance(seconds(1));
    const std::string td = stamp();

    // The event bears the time of the dump and stands first, although the lines after it keep
    // their earlier arrival times. The colour codes are gone from the text, and the reason is
    // quoted because it contains spaces.
    EXPECT_EQ(tail.dump("ядро не поднялось"), 3);
    const std::vector<std::string> once = {
        td + " warn журнал_ядра_при_сбое причина=\"ядро не поднялось\" строк=3",
        t1 + " starting",
        t1 + " listening on 127.0.0.1:9090",
        t2 + " ERROR dial tcp: connection refused",
    };
    EXPECT_EQ(written(), once);

    // Nothing new: no lines and not even the event.
    EXPECT_EQ(tail.dump("ядро завершилось не по команде"), 0);
    EXPECT_EQ(written(), once);

    // Only what came after the last dump.
    const std::string t3 = stamp();
    tail.write("exited\n");
    EXPECT_EQ(tail.dump("проверка"), 1);
    auto lines = written();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], t3 + " warn журнал_ядра_при_сбое причина=проверка строк=1");
    EXPECT_EQ(lines[5], t3 + " exited");
}

TEST_F(TailFixture, ClockSteppedBackStillDumpsNewLines) {
    tail.write("before the step\n");
    EXPECT_EQ(tail.dump("первый"), 1);
    // The new line gets a stamp an hour older than the line already dumped, so picking new lines
    // by wall time would lose it.
    clk.setWall(clk.now() - hours(1));
    const std::string t = stamp();
    tail.write("after the step\n");
    EXPECT_EQ(tail.dump("второй"), 1);
    auto lines = written();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], t + " after the step");
}

TEST_F(TailFixture, LinesOlderThanTenMinutesAreTrimmed) {
    tail.write("old\n");
    // At 660 seconds the line is past the 600 second limit, so the dump finds nothing.
    clk.advance(seconds(11 * 60));
    EXPECT_EQ(tail.dump("тишина"), 0);
    EXPECT_TRUE(dirNames(tmp.path()).empty());  // nothing reached the disk

    // At exactly 600 seconds a line stays; a millisecond later it goes.
    tail.write("a\n");
    clk.advance(milliseconds(1));
    tail.write("b\n");
    // Now a is 600.001 seconds old and b exactly 600, so b alone is left for the dump.
    clk.advance(seconds(600));
    EXPECT_EQ(tail.dump("граница"), 1);
    auto lines = written();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" b")) << lines[1];
}

TEST_F(TailFixture, WallClockStepsDoNotAgeLines) {
    tail.write("recent\n");
    // setWall moves the time of day but not the time by which age is counted; otherwise the line
    // would look two hours old and be trimmed.
    clk.setWall(clk.now() + hours(2));  // a correction forward, not two hours of silence
    EXPECT_EQ(tail.dump("сдвиг"), 1);
}

TEST_F(TailFixture, KeepsTheNewestSixteenMiB) {
    // 20 MiB within one minute, in lines of exactly 1 KiB of text.
    const int total = 20 * 1024;
    auto lineText = [](int i) {
        std::string s = "line " + std::to_string(i) + " ";
        s.resize(1024, 'p');
        return s;
    };
    std::string chunk;
    for (int i = 0; i < total; ++i) {
        chunk += lineText(i) + "\n";
        // A line takes 1025 bytes with its line feed, so a chunk goes out after 256 lines. The
        // 20,480 lines make 80 chunks and 16 seconds of clock time, too little for age to remove
        // anything.
        if (chunk.size() >= 256 * 1024) {
            tail.write(chunk);
            chunk.clear();
            clk.advance(milliseconds(200));
        }
    }
    tail.write(chunk);

    // The limit counts the text without line feeds or times. At 16 MiB that is 16,384 lines, so
    // the oldest one kept is number 4096.
    const int kept = static_cast<int>(EngineTail::kMaxBytes / 1024);
    EXPECT_EQ(tail.dump("объём"), kept);
    auto lines = written();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kept) + 1);
    EXPECT_TRUE(lines[1].ends_with(" " + lineText(total - kept)));
    EXPECT_TRUE(lines.back().ends_with(" " + lineText(total - 1)));
}

TEST_F(TailFixture, BlankAndControlLines) {
    tail.write("\x1b[31m \x1b[0m  \n\n\t\r\n");  // colour codes and blanks only
    EXPECT_EQ(tail.dump("пусто"), 0);
    tail.write("progress 10%\r20%\x1b[2K done\r\n");
    EXPECT_EQ(tail.dump("управляющие"), 1);
    auto lines = written();
    ASSERT_EQ(lines.size(), 2u);
    // The carriage return inside the line and the erase code stay visible as escapes, while the
    // return just before the line feed is dropped.
    EXPECT_TRUE(lines[1].ends_with(" progress 10%\\r20%\\x1b[2K done")) << lines[1];
}

TEST_F(TailFixture, LongLineWithoutLineFeedIsCut) {
    tail.write(std::string(kJournalMaxPending, 'x'));
    EXPECT_EQ(tail.dump("ожидание"), 0);  // still waiting for its line feed
    // Two more bytes exceed the pending limit, so the full 1 MiB is cut off as a line and yz stays
    // behind, waiting for its line feed.
    tail.write("yz");
    // Cut at 1 MiB, kept in chunks that fit a journal line with its time.
    EXPECT_EQ(tail.dump("длинная"), 2);
    tail.write("\n");
    EXPECT_EQ(tail.dump("остаток"), 1);
    auto lines = written();
    ASSERT_EQ(lines.size(), 5u);
    const std::string t = stamp() + " ";
    ASSERT_TRUE(lines[1].starts_with(t));
    ASSERT_TRUE(lines[2].starts_with(t));
    // Joined again, the two chunks must give back the whole text with nothing lost or repeated at
    // the cut.
    EXPECT_EQ(lines[1].substr(t.size()) + lines[2].substr(t.size()), std::string(kJournalMaxPending, 'x'));
    EXPECT_EQ(lines[4], t + "yz");
}

TEST_F(TailFixture, ClearEmptiesTailAndRemovesIncidentFiles) {
    tail.write("first\n");
    ASSERT_EQ(tail.dump("до"), 1);
    writeFile(tmp / "incident-2026-12-01.log.gz", "older");
    writeFile(tmp / "daemon-2026-12-16.log", "service\n");
    tail.write("second\npartial");

    // Clearing drops the line already complete, the partial one and the incident files of other
    // days, but leaves the other journal in the directory alone.
    ASSERT_TRUE(tail.clear());
    EXPECT_EQ(dirNames(tmp.path()), std::vector<std::string>{"daemon-2026-12-16.log"});
    EXPECT_EQ(tail.dump("после"), 0);

    const std::string t = stamp();
    tail.write(" line\n");  // the partial line went with the clear
    tail.write("third\n");
    EXPECT_EQ(tail.dump("после"), 2);
    auto lines = written();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("причина=после строк=2"));
    // Of the two spaces, one separates the time and the other belongs to the text, which shows
    // that the line was not joined to the earlier partial one.
    EXPECT_EQ(lines[1], t + "  line");
    EXPECT_EQ(lines[2], t + " third");
}

TEST_F(TailFixture, ConcurrentWritesAreEachDumpedOnce) {
    const int n = 4000;
    std::atomic<int> dumped{0};
    {
        std::jthread writer([&] {
            for (int i = 0; i < n; ++i) tail.write("out " + std::to_string(i) + "\n");
        });
        std::jthread dumper([&](std::stop_token stop) {
            while (!stop.stop_requested()) dumped += tail.dump("гонка");
        });
        // The writer is finished first; leaving the block then asks the dumper to stop and joins
        // it, so the last dump below runs alone and picks up the rest.
        writer.join();
    }
    dumped += tail.dump("гонка");
    EXPECT_EQ(dumped.load(), n);
    int next = 0;
    for (const auto& l : written()) {
        if (l.find(" warn журнал_ядра_при_сбое ") != std::string::npos) continue;
        // The events of the many dumps are skipped, and the numbers left must run from 0 without a
        // gap, a repeat or a swap.
        ASSERT_TRUE(l.ends_with(" out " + std::to_string(next))) << l;
        ++next;
    }
    EXPECT_EQ(next, n);
}
