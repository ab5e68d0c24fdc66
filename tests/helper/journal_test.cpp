/*
 * Exercises the dated log files of Journal from writing to deletion. Events and raw output go in
 * through event, write and append, and come back through readFile, readFrom or journalLines for
 * comparison. Other tests cover the listing of files by day, gzipFile, and the tidying that
 * compresses or deletes by age and total size. Dates and stamps depend on process-wide state, so
 * most tests set a ScopedTZ, and those needing exact times install a ManualClock before they open
 * the journal. Files of hundreds of MiB are made sparse, so size limits are reached without
 * writing the data.
 */
#include "helper/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/private_file.h"
#include "common/timefmt.h"
#include "tests/helper/journal_support.h"
#include "tests/support/file_sync.h"
#include "tests/support/paths.h"

using namespace velor;
using namespace velor::test;
using namespace std::chrono;

namespace {

constexpr int64_t MiB = 1024 * 1024;

// Returns what lies from offset to the end of the file, so a test can look past the huge hole of a
// sparse file without reading it. The result is empty when the file cannot be opened or ends at or
// before offset.
std::string readFrom(const std::string& path, off_t offset) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    // pread leaves the descriptor's own position alone, so offset has to be advanced by hand after
    // each block.
    while ((n = ::pread(fd, buf, sizeof buf, offset)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    ::close(fd);
    return out;
}

// True when this process holds a descriptor open on path.
bool heldOpen(const std::string& path) {
    std::error_code ec;
    // The links in /proc/self/fd show resolved paths, so path is resolved too before comparing.
    // The weak form also accepts a path whose last part does not exist.
    auto want = std::filesystem::weakly_canonical(path, ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A separate error code per link: a descriptor that cannot be resolved is skipped and does
        // not end the search.
        std::error_code ec2;
        auto target = std::filesystem::read_symlink(e.path(), ec2);
        if (!ec2 && target == want) return true;
    }
    return false;
}

// Drops the file type bits and keeps the permission, setuid, setgid and sticky bits. st starts
// zeroed, so a path that cannot be read gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The ASSERT macros need a function returning void, and a failure here leaves only this helper,
// not the test that called it. gzwrite reports uncompressed bytes, hence the comparison with
// data.size().
void writeGzip(const std::string& path, const std::string& data) {
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

}  // namespace

TEST(JournalValue, QuotesWhatWouldBreakTheLine) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"a b", "\"a b\""},
        {"", "\"\""},
        {"ошибка_сети", "ошибка_сети"},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\nb", "\"a\\nb\""},
        {"a\tb", "\"a\\tb\""},
        {"C:\\dir", "C:\\dir"},  // a backslash alone does not need quotes
        // Control and invisible characters must never reach the file raw.
        {"ok\rfake", "\"ok\\rfake\""},
        {"\x1b[2Jx", "\"\\x1b[2Jx\""},
        {"x\x7f", "\"x\\x7f\""},
        {"bad\xff", "\"bad\\xff\""},
        {"a\u0085b", "\"a\\u0085b\""},
        {"a\u202eb", "\"a\\u202eb\""},
        {"путь с пробелом", "\"путь с пробелом\""},
    };
    for (const auto& c : cases) EXPECT_EQ(journalValue(c.in), c.out) << "value: " << c.in;
}

// Durations become whole milliseconds with the fraction cut off, so 1999 microseconds give 1. The
// largest uint64_t would come out as -1 if it passed through a signed type.
TEST(JournalValue, TextFormsOfValues) {
    EXPECT_EQ(JournalValue(milliseconds(1500)).text, "1500");
    EXPECT_EQ(JournalValue(seconds(2)).text, "2000");
    EXPECT_EQ(JournalValue(microseconds(1999)).text, "1");
    EXPECT_EQ(JournalValue(microseconds(-1999)).text, "-1");  // toward zero
    EXPECT_EQ(JournalValue(true).text, "true");
    EXPECT_EQ(JournalValue(false).text, "false");
    EXPECT_EQ(JournalValue(-42).text, "-42");
    EXPECT_EQ(JournalValue(uint64_t{18446744073709551615u}).text, "18446744073709551615");
    EXPECT_EQ(JournalValue(Error("connection refused")).text, "connection refused");
}

TEST(Journal, EventLineFormatAndModes) {
    // POSIX zone strings count west as positive, so "MSK-3" is three hours ahead of UTC and
    // 05:55:04.123Z is written as 08:55:04.123+03:00.
    ScopedTZ tz("MSK-3");
    ManualClock clk(SysTime(milliseconds(1797400504123LL)));  // 2026-12-16T05:55:04.123Z
    ScopedClock use(clk);
    TempDir tmp;
    const std::string dir = tmp / "a/b/logs";
    // Under this mask a plain create with 0644 would give 0600, and a folder asked for with 0755
    // would get 0700. The old mask is put back before the checks because it belongs to the whole
    // process.
    mode_t old = ::umask(077);  // a tight umask must not change the journal's modes
    auto j = Journal::open(dir, "helper");
    j->event("info", "старт", {{"ядро", "1.12.0"}, {"macos", ""}, {"каналы", 3}});
    j->event("warn", "проверка_скорости", {{"канал", "center-1"}, {"ошибка", Error("i/o timeout")}});
    j->event("info", "отключение_по_кнопке");
    ::umask(old);

    const std::string path = dir + "/helper-2026-12-16.log";
    EXPECT_EQ(readFile(path),
              "2026-12-16T08:55:04.123+03:00 info старт ядро=1.12.0 macos=\"\" каналы=3\n"
              "2026-12-16T08:55:04.123+03:00 warn проверка_скорости канал=center-1 ошибка=\"i/o timeout\"\n"
              "2026-12-16T08:55:04.123+03:00 info отключение_по_кнопке\n");
    EXPECT_EQ(j->openPath(), path);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(modeOf(dir), 0755u);

    // An absent journal takes events and discards them.
    event(nullptr, "info", "старт");
}

// A state file replaced while its folder cannot be flushed: the write
// succeeds, and the journal says what failed.
TEST(Journal, AFolderThatCannotBeFlushedIsJournalled) {
    TempDir tmp;
    auto j = Journal::open(tmp / "logs", "helper");
    journalFolderSyncFailures(j);
    test::FileSyncSpy spy(test::FileSyncSpy::Fail::folders);
    // The status is kept and checked later, so a failed check cannot leave the test before the
    // reporter has been given an empty value.
    Status st = writePrivateAtomic(tmp / "state.json", "{}");
    (void)reportFolderSyncFailures({});
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(readFile(tmp / "state.json"), "{}");
    std::vector<std::string> lines;
    readJournalLines(tmp / "logs", "helper", [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    // The message names the folder that holds state.json, not the file. It stands in quotes
    // because it contains spaces.
    EXPECT_NE(lines[0].find(" warn папка_не_сброшена_на_диск ошибка=\"sync " + tmp.path() + ": input/output error\""),
              std::string::npos)
        << lines[0];
}

// A line is written only once its line feed arrives: "a\nb\nc" gives two lines, and c is still
// pending when the file is read. Colour sequences are removed, but other terminal sequences stay
// visible as escapes. Unlike event values, raw text gets no quotes and its backslashes are not
// doubled.
TEST(Journal, RawWriterLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"split across writes", {"eng", "ine up\n"}, {"engine up"}},
        {"several in one write", {"a\nb\nc"}, {"a", "b"}},
        {"colour codes removed", {"\x1b[31mERROR\x1b[0m boom\n"}, {"ERROR boom"}},
        {"blank and colour-only lines dropped", {"\n   \n\x1b[32m \x1b[0m\t\n"}, {}},
        {"CRLF ending", {"done\r\n"}, {"done"}},
        {"tab kept", {"k\tv\n"}, {"k\tv"}},
        {"other controls escaped", {"a\rb\x1b]0;title\x07" "c\x1b[2K\n"}, {"a\\rb\\x1b]0;title\\ac\\x1b[2K"}},
        {"C1 and broken UTF-8 escaped, Cyrillic kept", {"x\xc2\x9by\xffz ок\n"}, {"x\\u009by\\xffz ок"}},
        {"quotes and backslashes as they are", {"{\"a\":\"b\\\\c\"}\n"}, {"{\"a\":\"b\\\\c\"}"}},
    };
    ScopedTZ tz("UTC0");
    ManualClock clk(SysTime(milliseconds(1797400504007LL)));
    ScopedClock use(clk);
    for (const auto& c : cases) {
        // The clock stands still, so each case would write to the same file name; a new folder per
        // case keeps their lines apart.
        TempDir tmp;
        auto j = Journal::open(tmp.path(), "daemon");
        for (const auto& chunk : c.chunks) j->write(chunk);
        std::vector<std::string> want;
        for (const auto& t : c.texts) want.push_back("2026-12-16T05:55:04.007Z " + t);
        EXPECT_EQ(journalLines(tmp.path(), "daemon"), want) << c.name;
    }
}

// A line too long for the limit is split into several lines, each with its own stamp. The pieces
// joined together must give back the text, whatever the exact places of the cuts.
TEST(Journal, RawWriterBoundsLongLines) {
    ScopedTZ tz("UTC0");
    ManualClock clk;
    ScopedClock use(clk);
    TempDir tmp;
    auto j = Journal::open(tmp.path(), "daemon");
    // One stamp serves for all the lines because the manual clock is never advanced here.
    const std::string stamp = journalTime(clk.now()) + " ";
    // Texts of the lines written, each checked to be readable back whole.
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& l : journalLines(tmp.path(), "daemon")) {
            // The limit includes the stamp. The reader skips longer lines, so an oversized piece
            // would also show up as text missing from the joined result.
            EXPECT_LE(l.size(), kJournalMaxLine);
            EXPECT_TRUE(l.starts_with(stamp)) << l.substr(0, 40);
            out.push_back(l.substr(stamp.size()));
        }
        return out;
    };
    auto joined = [](const std::vector<std::string>& v, size_t from, size_t to) {
        std::string s;
        for (size_t i = from; i < to; ++i) s += v[i];
        return s;
    };

    // 1 + 2*524288 bytes without a line feed: the 1 MiB mark falls inside the
    // last two-byte letter, and the line is cut without waiting for its end.
    std::string letters;
    for (int i = 0; i < 524288; ++i) letters += "ж";
    // 1048577 bytes, one more than 1 MiB.
    const std::string first = "a" + letters;
    j->write(first);
    auto early = texts();
    ASSERT_FALSE(early.empty());
    // The last letter is held back whole, so 1048575 bytes of text are out at this point. That
    // letter appears later, in front of "tail".
    EXPECT_EQ(joined(early, 0, early.size()), first.substr(0, first.size() - 2));

    j->write("tail\n");
    const std::string longX(static_cast<size_t>(2 * MiB + MiB / 2), 'x');
    j->write(longX + "\nshort\n");
    // 300000 bytes would fit in one line, but their escaped form takes 1200000 and does not, so
    // the limit must be applied after escaping.
    const std::string escapes(300000, '\x1b');  // four bytes each once escaped
    j->write(escapes + "\n");

    auto all = texts();
    // "short" separates the two long texts: the pieces before it belong to first, "tail" and
    // longX, those after it to the escapes.
    auto shortAt = std::find(all.begin(), all.end(), "short");
    ASSERT_NE(shortAt, all.end());
    size_t s = static_cast<size_t>(shortAt - all.begin());
    EXPECT_EQ(joined(all, 0, s), first + "tail" + longX);
    // Half of a two-byte letter is invalid UTF-8 and would be written as \x escapes, so their
    // absence shows that the cuts fall between letters.
    EXPECT_EQ(joined(all, 0, s).find("\\x"), std::string::npos);  // no letter was split
    std::string escaped;
    for (size_t i = 0; i < escapes.size(); ++i) escaped += "\\x1b";
    EXPECT_EQ(joined(all, s + 1, all.size()), escaped);
}

TEST(Journal, SizeCapKeepsOnlySeriousLines) {
    ScopedTZ tz("UTC0");
    ManualClock clk;
    ScopedClock use(clk);
    TempDir tmp;
    const std::string path = tmp / ("daemon-" + localDate(clk.now()) + ".log");
    // The journal opens this existing file of the day and appends at its end, so it starts exactly
    // at the cap.
    ASSERT_TRUE(sparseFile(path, kJournalFileCap));

    auto j = Journal::open(tmp.path(), "daemon");
    const std::string t = journalTime(clk.now());
    j->event("info", "первая");  // at exactly 200 MiB one more ordinary line fits
    j->event("info", "вторая");
    j->event("warn", "предупреждение");
    j->event("error", "ошибка");
    // Raw output has no level argument, so it is judged by its text: the WARN and FATAL lines get
    // through and the plain one is dropped. append below adds its line despite the cap and without
    // a stamp.
    j->write("plain output\nWARN disk low\nFATAL gone\n");
    j->append({"appended line"});

    EXPECT_EQ(readFrom(path, kJournalFileCap), t + " info первая\n" + t + " warn предупреждение\n" + t +
                                                   " error ошибка\n" + t + " WARN disk low\n" + t +
                                                   " FATAL gone\nappended line\n");
}

TEST(Journal, NewFileAtLocalMidnight) {
    ScopedTZ tz("MSK-3");
    // In UTC this is 20:59:59.900, so the 200 ms step changes the day only in the local zone. It
    // lands on 00:00:00.100 of 17 December, and the next event must switch files.
    ManualClock clk(localTime(2026, 12, 16, 23, 59, 59, 900));
    ScopedClock use(clk);
    TempDir tmp;
    auto j = Journal::open(tmp.path(), "helper");
    const std::string first = tmp / "helper-2026-12-16.log", second = tmp / "helper-2026-12-17.log";

    j->event("info", "до_полуночи");
    EXPECT_EQ(j->openPath(), first);
    clk.advance(milliseconds(200));
    j->event("info", "после_полуночи");
    EXPECT_EQ(j->openPath(), second);

    EXPECT_EQ(readFile(first), "2026-12-16T23:59:59.900+03:00 info до_полуночи\n");
    EXPECT_EQ(readFile(second), "2026-12-17T00:00:00.100+03:00 info после_полуночи\n");
    EXPECT_FALSE(heldOpen(first));
    EXPECT_TRUE(heldOpen(second));
}

TEST(Journal, ClearRemovesOnlyItsPrefix) {
    ScopedTZ tz("UTC0");
    ManualClock clk(localTime(2026, 6, 15));
    ScopedClock use(clk);
    TempDir tmp;
    writeFile(tmp / "helper-2026-06-10.log.gz", "x");
    writeFile(tmp / "helper-2026-06-14.log", "x");
    writeFile(tmp / "daemon-2026-06-14.log", "x");
    // Shares its first letters with "helper" but must survive: the prefix has to be followed
    // directly by the dash and the date.
    writeFile(tmp / "helperx-2026-06-14.log", "x");
    writeFile(tmp / "notes.txt", "x");
    auto j = Journal::open(tmp.path(), "helper");
    j->event("info", "старт");
    ASSERT_TRUE(exists(tmp / "helper-2026-06-15.log"));

    ASSERT_TRUE(j->clear());
    EXPECT_EQ(dirNames(tmp.path()),
              (std::vector<std::string>{"daemon-2026-06-14.log", "helperx-2026-06-14.log", "notes.txt"}));
    EXPECT_FALSE(heldOpen(tmp / "helper-2026-06-15.log"));

    // The journal goes on writing after a clear.
    j->event("info", "журналы_очищены");
    // One line, not two: the event written before the clear went away with its file.
    EXPECT_EQ(journalLines(tmp.path(), "helper").size(), 1u);
}

// Files of any prefix are listed, plain or compressed, in order of day. Left out are a day that
// does not exist (30 February), a month without its leading zero, a further suffix after .gz, and
// an empty prefix.
TEST(Journal, FilesListedByDateWithValidNamesOnly) {
    ScopedTZ tz("UTC0");
    TempDir tmp;
    for (const char* name : {"helper-2026-06-14.log", "daemon-2026-06-01.log.gz", "incident-2026-06-14.log",
                             "engine-2025-12-31.log", "helper-2026-02-30.log", "helper-2026-6-14.log",
                             "helper-2026-06-14.log.gz.tmp", "-2026-06-14.log", "notes.txt"})
        writeFile(tmp / name, "x");
    std::vector<std::string> names;
    for (const auto& f : journalFiles(tmp.path())) {
        names.push_back(std::filesystem::path(f.path).filename().string());
        // day is the local midnight of the date in the name, so taking the midnight again changes
        // nothing.
        EXPECT_EQ(f.day, localMidnight(f.day));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"engine-2025-12-31.log", "daemon-2026-06-01.log.gz",
                                               "helper-2026-06-14.log", "incident-2026-06-14.log"}));
    EXPECT_TRUE(journalFiles(tmp / "missing").empty());
}

TEST(Journal, ReadsPlainAndCompressedFilesOldestFirst) {
    ScopedTZ tz("UTC0");
    TempDir tmp;
    {
        // The clock gives the file its date, 10 June. The block ends the use of both clock and
        // journal before gzipFile replaces the plain file.
        ManualClock clk(localTime(2026, 6, 10));
        ScopedClock use(clk);
        auto j = Journal::open(tmp.path(), "helper");
        j->event("info", "первый", {{"n", 1}});
        j->event("info", "второй", {{"текст", "с пробелом"}});
    }
    auto gz = gzipFile(tmp / "helper-2026-06-10.log");
    ASSERT_TRUE(gz) << gz.error().message;
    EXPECT_EQ(*gz, tmp / "helper-2026-06-10.log.gz");
    EXPECT_FALSE(exists(tmp / "helper-2026-06-10.log"));
    EXPECT_EQ(modeOf(*gz), 0644u);

    writeFile(tmp / "helper-2026-06-11.log.gz", "not gzip at all\n");  // skipped
    writeFile(tmp / "helper-2026-06-12.log",
              "before\n" + std::string(kJournalMaxLine + 1, 'y') + "\nafter the long line\n");
    writeFile(tmp / "helper-2026-06-13.log", "last without line feed");
    writeFile(tmp / "daemon-2026-06-12.log", "other prefix\n");

    auto lines = journalLines(tmp.path(), "helper");
    // Two lines come from the compressed file, none from the broken one, and one each from 12 and
    // 13 June. The line after the oversized one is not returned either, yet reading goes on with
    // the next file.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with(" info первый n=1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" info второй текст=\"с пробелом\"")) << lines[1];
    EXPECT_EQ(lines[2], "before");
    EXPECT_EQ(lines[3], "last without line feed");

    // A line of exactly 1 MiB is still read.
    writeFile(tmp / "daemon-2026-06-12.log", std::string(kJournalMaxLine, 'z') + "\nnext\n");
    lines = journalLines(tmp.path(), "daemon");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), kJournalMaxLine);
    EXPECT_EQ(lines[1], "next");
}

TEST(Journal, TruncatedGzipGivesWhatItHolds) {
    TempDir tmp;
    std::string body;
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
    const std::string whole = tmp / "helper-2026-06-10.log.gz";
    writeGzip(whole, body);
    std::string bytes = readFile(whole);
    writeFile(whole, bytes.substr(0, bytes.size() / 2));
    auto lines = journalLines(tmp.path(), "helper");
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), 20000u);
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
}

// Both failures must leave the folder as it was: no .gz file for a missing source, and the source
// untouched when the target cannot be created.
TEST(Journal, GzipFailureLeavesThePlainFile) {
    TempDir tmp;
    auto missing = gzipFile(tmp / "helper-2026-06-10.log");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(exists(tmp / "helper-2026-06-10.log.gz"));

    // The compressed name is taken by a directory: no partial output, original kept.
    writeFile(tmp / "helper-2026-06-11.log", "keep me\n");
    std::filesystem::create_directory(tmp / "helper-2026-06-11.log.gz");
    EXPECT_FALSE(gzipFile(tmp / "helper-2026-06-11.log"));
    EXPECT_EQ(readFile(tmp / "helper-2026-06-11.log"), "keep me\n");
}

// Files stay plain up to an age of 2 days, are compressed from 3 and are gone from 7. Age is the
// difference of calendar dates, not elapsed hours: in the second zone, midnight of 27 March to
// midnight of 30 March is 71 hours, and dividing by 24 would give 2 and leave that file plain.
TEST(JournalTidy, AgesCountCalendarDays) {
    struct Zone {
        const char* tz;
        const char* why;
    };
    // Spring forward in the second zone falls on 2026-03-29, inside every age below.
    const Zone zones[] = {{"MSK-3", "fixed offset"}, {"CET-1CEST,M3.5.0,M10.5.0/3", "across a DST change"}};
    struct Age {
        int days;
        const char* after;  // "plain", "gz" or "gone"
    };
    const Age ages[] = {{0, "plain"}, {2, "plain"}, {3, "gz"}, {6, "gz"}, {7, "gone"}, {30, "gone"}};
    for (const auto& z : zones) {
        ScopedTZ tz(z.tz);
        TempDir tmp;
        const SysTime now = localTime(2026, 3, 30, 12);
        // For age 30 the day passed is 0, so this relies on localTime normalising it to 28
        // February.
        for (const auto& a : ages)
            writeFile(tmp / ("helper-" + localDate(localTime(2026, 3, 30 - a.days)) + ".log"),
                      "day " + std::to_string(a.days) + "\n");
        writeFile(tmp / "helper-2026-02-30.log", "not a date\n");
        writeFile(tmp / "notes.txt", "not a journal\n");

        tidyJournals(tmp.path(), now);

        for (const auto& a : ages) {
            const std::string plain = tmp / ("helper-" + localDate(localTime(2026, 3, 30 - a.days)) + ".log");
            const std::string what = a.after;
            EXPECT_EQ(exists(plain), what == "plain") << z.why << ", age " << a.days;
            EXPECT_EQ(exists(plain + ".gz"), what == "gz") << z.why << ", age " << a.days;
            if (what == "gz") {
                EXPECT_EQ(modeOf(plain + ".gz"), 0644u);
            }
        }
        EXPECT_TRUE(exists(tmp / "helper-2026-02-30.log"));
        EXPECT_TRUE(exists(tmp / "notes.txt"));
        // Shows that the files compressed by the tidy are still readable and come before the newer
        // plain ones. The file dated 30 February adds no line because its name is not valid.
        EXPECT_EQ(journalLines(tmp.path(), "helper"),
                  (std::vector<std::string>{"day 6", "day 3", "day 2", "day 0"}))
            << z.why;
    }
}

// Ten files of 60 MiB make 600 MiB. Removing one leaves 540, still over the limit, and removing
// the second leaves 480, so both files of the oldest day go and eight stay. Ages of 1 to 5 days
// are below the age limit, so size alone decides.
TEST(JournalTidy, DeletesOldestWhileOverFiveHundredMiB) {
    ScopedTZ tz("UTC0");
    TempDir tmp;
    const SysTime now = localTime(2026, 6, 15, 12);
    for (int d = 1; d <= 5; ++d)
        for (const char* prefix : {"daemon", "incident"})
            ASSERT_TRUE(sparseFile(tmp / (std::string(prefix) + "-" + localDate(localTime(2026, 6, 15 - d)) + ".log.gz"),
                                   60 * MiB));

    tidyJournals(tmp.path(), now);

    std::vector<std::string> want;
    for (int d = 4; d >= 1; --d)
        for (const char* prefix : {"daemon", "incident"})
            want.push_back(std::string(prefix) + "-" + localDate(localTime(2026, 6, 15 - d)) + ".log.gz");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dirNames(tmp.path()), want);
}

// The four files total 621 MiB. Deleting the two older ones still leaves 601, above the limit, yet
// both files of today must remain, whatever their prefix.
TEST(JournalTidy, NeverDeletesTodaysFile) {
    ScopedTZ tz("UTC0");
    ManualClock clk(localTime(2026, 6, 15, 12));
    ScopedClock use(clk);
    TempDir tmp;
    const std::string today = tmp / "helper-2026-06-15.log";
    ASSERT_TRUE(sparseFile(today, 600 * MiB));
    ASSERT_TRUE(sparseFile(tmp / "helper-2026-06-14.log", 10 * MiB));
    ASSERT_TRUE(sparseFile(tmp / "daemon-2026-06-13.log.gz", 10 * MiB));
    ASSERT_TRUE(sparseFile(tmp / "daemon-2026-06-15.log", 1 * MiB));
    auto j = Journal::open(tmp.path(), "helper");
    // Today's file is far above the journal's own size cap, where an info event would be dropped;
    // warn is still written.
    j->event("warn", "до_уборки");

    tidyJournals(tmp.path(), clk.now());

    EXPECT_EQ(dirNames(tmp.path()), (std::vector<std::string>{"daemon-2026-06-15.log", "helper-2026-06-15.log"}));
    // The journal was open during the tidy, so this line landing right after the earlier one shows
    // that it still writes to the same file.
    j->event("warn", "после_уборки");
    const std::string t = journalTime(clk.now());
    EXPECT_EQ(readFrom(today, 600 * MiB), t + " warn до_уборки\n" + t + " warn после_уборки\n");
}

TEST(JournalTidy, KeepTidyRunsAtOnceThenHourly) {
    ScopedTZ tz("UTC0");
    ManualClock clk(localTime(2026, 6, 15, 12));
    ScopedClock use(clk);
    TempDir tmp;
    writeFile(tmp / "helper-2026-06-01.log", "old\n");
    std::jthread task([&](std::stop_token stop) { keepTidy(tmp.path(), stop); });
    // Returns once the task sleeps on the manual clock, which means its first pass is over.
    // Without this wait the check below would race with the thread.
    clk.waitForSleepers(1);
    EXPECT_FALSE(exists(tmp / "helper-2026-06-01.log"));

    writeFile(tmp / "helper-2026-06-02.log", "old\n");
    clk.advance(minutes(59));
    EXPECT_TRUE(exists(tmp / "helper-2026-06-02.log"));  // the hour is not up yet
    // The clock does not move again, so the join can return only if the stop request itself ends
    // the sleep.
    task.request_stop();
    task.join();
}

// Six threads share one journal and alternate between raw writes and events, 150 of each per
// thread. The count catches lost lines, and the pattern catches lines that were mixed together.
TEST(Journal, ConcurrentLinesStayWhole) {
    ScopedTZ tz("UTC0");
    TempDir tmp;
    auto j = Journal::open(tmp.path(), "daemon");
    const std::string value(300, 'v');
    {
        // The inner block joins the threads when writers is destroyed, so the file is complete
        // before it is read.
        std::vector<std::jthread> writers;
        for (int w = 0; w < 6; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 300; ++i) {
                    if (i % 2)
                        j->event("info", "команда", {{"op", "start"}, {"w", w}, {"v", value}});
                    else
                        j->write("engine " + std::to_string(w) + " " + value + "\n");
                }
            });
    }
    // The stamp is matched as any run of non-space characters because this test runs on the real
    // clock.
    const std::regex line(R"(^\S+ (info команда op=start w=\d v=v{300}|engine \d v{300})$)");
    auto lines = journalLines(tmp.path(), "daemon");
    EXPECT_EQ(lines.size(), 6u * 300u);
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}
