// summary.txt and the counts, versions and lists it is made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "helper/export.h"
#include "common/text.h"
#include "helper/journal.h"
#include "tests/helper/export_support.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;

// Compares the whole summary text with what a known set of journals, channels and running state
// must give, then tests the parts it is made of one by one. Small builders make channel records
// and newline-ended text, and the same text builder serves for both the journals written and the
// summary expected. The fixture fixes the moment of export and can replace the channel list.
// Journals, tools and app state are set up first; the summary then reads them all in one call.
Channel channel(const char* id, const char* type, const char* server, int64_t port) {
    Channel c;
    c.ID = id;
    c.Type = type;
    c.Server = server;
    c.Port = port;
    return c;
}

// Every item gets its own newline, the last one too, so an empty string stands for a blank line.
std::string lines(std::initializer_list<const char*> ls) {
    std::string out;
    for (const char* l : ls) out += std::string(l) + "\n";
    return out;
}

class ExportSummaryTest : public ExportTest {
protected:
    SysTime now = localTime(2026, 12, 16, 6, 5, 4);

    // The app holds its configuration as a shared pointer to const, so a new one is put in its
    // place rather than the old one edited.
    void channels(std::vector<Channel> list) {
        Config c;
        c.Channels = std::move(list);
        app.cfg = std::make_shared<const Config>(std::move(c));
    }
};

TEST_F(ExportSummaryTest, FullSummary) {
    // The first line of output is taken and trimmed, giving "netcore 1.12.0" in the heading; the
    // second line must not appear.
    tool(std::string(installedEngine), "echo '  netcore 1.12.0  '; echo second line");
    channels({channel("a", "tls", "a.example", 443),
              channel("b", "quic", "198.51.100.2", 8443)});
    // An index into the channel list, counted from zero: 1 picks the second channel, shown as
    // канал=b.
    app.active = 1;
    app.running = true;
    app.verified = false;
    app.latencyMs = 42;
    // The quotes and the newline have to come out escaped, or the message would break the one-line
    // "сейчас" entry.
    app.lastError = "узел \"b\" не отвечает\n";

    writeFile(helperLogs() + "/helper-2026-12-14.log", lines({
                                                           "2026-12-14T09:00:00.000+03:00 info проверка канал=a",
                                                           "2026-12-14T09:01:00.000+03:00 warn промах канал=a",
                                                           "2026-12-14T09:02:00.000+03:00 info проверка",
                                                       }));
    // Packed journals count like plain ones: the row for 2026-12-14 and the first line of the
    // serious list can come only from this file.
    ASSERT_TRUE(gzipFile(helperLogs() + "/helper-2026-12-14.log"));
    // Days are taken from each line, not from the file name, so the second line makes a row for
    // 2026-12-13. The row for 2026-12-15 appears although none of its lines holds a counted event,
    // and is all zeros.
    writeFile(helperLogs() + "/helper-2026-12-15.log",
              lines({
                  "2026-12-15T10:00:00.000+03:00 info старт ядро=x",
                  "2026-12-13 info проверка",          // a first field of just ten characters still counts
                  "short info проверка",               // too short for a date
                  "2026-12-15T10:00:02.000+03:00 info", // no event field
              }));
    writeFile(helperLogs() + "/helper-2026-12-16.log",
              lines({
                  "2026-12-16T05:00:00.000+03:00 info подключение_по_кнопке канал=b без_перезапуска=false",
                  "2026-12-16T05:10:00.000+03:00 error смена_канала с=a на=b",
                  "2026-12-16T05:20:00.000+03:00 info отключение_по_кнопке",
              }));
    // Another prefix in the same folder is not the helper's journal.
    writeFile(helperLogs() + "/engine-2026-12-16.log", lines({"2026-12-16T05:30:00.000+03:00 warn проверка"}));

    std::filesystem::create_directories(serviceLogs());
    // Two engine endings are counted, but only the one with по_команде=false is a crash. The last
    // line's level is "warning", not exactly "warn", so it stays out of the serious list.
    writeFile(serviceLogs() + "/daemon-2026-12-16.log",
              lines({
                  "2026-12-16T04:00:00.000+03:00 info ядро_запуск канал=a",
                  "2026-12-16T04:00:01.000+03:00 info ядро_готово канал=a",
                  "2026-12-16T04:30:00.000+03:00 warn ядро_завершилось код=1 по_команде=false",
                  "2026-12-16T04:40:00.000+03:00 info ядро_завершилось код=0 по_команде=true",
                  "2026-12-16T04:50:00.000+03:00 error ядро_не_поднялось ошибка=x",
                  "2026-12-16T04:55:00.000+03:00 warning not_a_level",
              }));
    // Only the first line counts as a saved engine journal: the last has a longer event name that
    // merely begins the same. Neither of the two warn lines reaches the serious list, which draws
    // on the helper and daemon journals.
    writeFile(serviceLogs() + "/incident-2026-12-16.log",
              lines({
                  "2026-12-16T04:30:00.100+03:00 warn журнал_ядра_при_сбое причина=x строк=3",
                  "2026-12-16T04:30:00.200+03:00 engine output",
                  "2026-12-16T04:31:00.100+03:00 warn журнал_ядра_при_сбое_другой причина=x",
              }));

    // Rows follow the dates in order, and the serious lines of both roles are merged by time:
    // helper, daemon twice, then helper again.
    EXPECT_EQ(exportSummary(app, now),
              lines({
                  "Велор, выгрузка журналов 2026-12-16 06:05:04 +03:00",
                  "macOS 14.5 | ядро netcore 1.12.0",
                  "каналы: a:tls:a.example:443,b:quic:198.51.100.2:8443",
                  "сейчас: канал=b работает=true подтверждено=false задержка_мс=42 "
                  "сообщение=\"узел \\\"b\\\" не отвечает\\n\"",
                  "",
                  "помощник по дням:",
                  "  день       проверка проверка_провалена промах приложения_не_проходят переподключение "
                  "смена_канала dns_системы_не_отвечает снимок_сбоя подключение_по_кнопке отключение_по_кнопке",
                  "  2026-12-13 1 0 0 0 0 0 0 0 0 0",
                  "  2026-12-14 2 0 1 0 0 0 0 0 0 0",
                  "  2026-12-15 0 0 0 0 0 0 0 0 0 0",
                  "  2026-12-16 0 0 0 0 0 1 0 0 1 1",
                  "",
                  "служба по дням:",
                  "  день       ядро_запуск ядро_готово ядро_не_поднялось ядро_завершилось",
                  "  2026-12-16 1 1 1 2",
                  "сохранений журнала ядра при сбое (папка service, файлы incident-*): 1",
                  "падений ядра (завершилось не по команде): 1",
                  "",
                  "последние 200 событий warn и error, помощник и служба по времени:",
                  "2026-12-14T09:01:00.000+03:00 warn промах канал=a",
                  "2026-12-16T04:30:00.000+03:00 warn ядро_завершилось код=1 по_команде=false",
                  "2026-12-16T04:50:00.000+03:00 error ядро_не_поднялось ошибка=x",
                  "2026-12-16T05:10:00.000+03:00 error смена_канала с=a на=b",
              }));
}

TEST_F(ExportSummaryTest, NothingInstalledNothingRunning) {
    // The failing sw_vers leaves the version empty, hence the two spaces after "macOS" below. A
    // missing engine is treated differently and gives the word неизвестна.
    sim.modify([](sim::State& s) { s.ToolOverrides.push_back({"/usr/bin/sw_vers", {}, 1, "", "broken"}); });
    noTool(std::string(installedEngine));
    app.active = 3;  // outside the (empty) list

    // Every heading stays even with nothing beneath it, and the missing service folder gives zero
    // counts rather than an error.
    EXPECT_EQ(exportSummary(app, localTime(2026, 7, 1, 0, 0, 0)),
              lines({
                  "Велор, выгрузка журналов 2026-07-01 00:00:00 +03:00",
                  "macOS  | ядро неизвестна",
                  "каналы: ",
                  "сейчас: канал=нет работает=false подтверждено=false задержка_мс=0 сообщение=\"\"",
                  "",
                  "помощник по дням:",
                  "  день       проверка проверка_провалена промах приложения_не_проходят переподключение "
                  "смена_канала dns_системы_не_отвечает снимок_сбоя подключение_по_кнопке отключение_по_кнопке",
                  "",
                  "служба по дням:",
                  "  день       ядро_запуск ядро_готово ядро_не_поднялось ядро_завершилось",
                  "сохранений журнала ядра при сбое (папка service, файлы incident-*): 0",
                  "падений ядра (завершилось не по команде): 0",
                  "",
                  "последние 200 событий warn и error, помощник и служба по времени:",
              }));
}

TEST_F(ExportSummaryTest, ZeroOffsetIsWrittenAsDigits) {
    // Has to be set before localTime, which reads the zone as well: the same wall-clock time must
    // be built and printed in UTC.
    ScopedTZ utc("UTC");
    std::string summary = exportSummary(app, localTime(2026, 12, 16, 6, 5, 4));
    EXPECT_TRUE(startsWith(summary, "Велор, выгрузка журналов 2026-12-16 06:05:04 +00:00\n")) << summary;
}

TEST_F(ExportSummaryTest, KeepsTheNewestSeriousLinesOfBothRoles) {
    // 250 serious lines, alternating between the roles, among info lines.
    std::string helper, daemon;
    std::vector<std::string> serious;
    for (int i = 0; i < 250; ++i) {
        char stamp[64];
        // One line per second, so the stamps rise with i: the last, 249, is 00:04:09. Sorting by
        // stamp therefore gives back the order of `serious`.
        std::snprintf(stamp, sizeof stamp, "2026-12-16T%02d:%02d:%02d.000+03:00", i / 3600, i / 60 % 60, i % 60);
        std::string line = std::string(stamp) + (i % 3 ? " warn" : " error") + " событие n=" + std::to_string(i);
        // Kept in time order as the expected result. Below, odd numbers go to the helper and even
        // ones to the daemon, so neighbours always come from different files, each followed by an
        // info line that must be dropped.
        serious.push_back(line);
        (i % 2 ? helper : daemon) += line + "\n" + stamp + " info шум\n";
    }
    writeFile(helperLogs() + "/helper-2026-12-16.log", helper);
    std::filesystem::create_directories(serviceLogs());
    writeFile(serviceLogs() + "/daemon-2026-12-16.log", daemon);

    auto kept = lastSerious(helperLogs(), serviceLogs(), summarySeriousLines);
    // 250 lines less the 200 kept leaves the oldest 50 out. Each role has only 125, so the result
    // is right only if both are merged by time before the cut.
    EXPECT_EQ(kept, std::vector<std::string>(serious.begin() + 50, serious.end()));

    std::string summary = exportSummary(app, now);
    // The list is the last part of the summary, so everything after its heading is serious lines
    // and newlines can be counted directly.
    auto tail = summary.substr(summary.find("по времени:\n") + std::string("по времени:\n").size());
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 200);
    EXPECT_TRUE(startsWith(tail, serious[50] + "\n"));
}

TEST_F(ExportSummaryTest, EngineVersion) {
    struct Case {
        const char* script;  // nullptr: no engine installed
        const char* want;
    };
    // The exit status decides before the output does: a version printed by a tool that then exits
    // with 3 is not believed, while a tool that succeeds in silence gives an empty version, not
    // неизвестна.
    for (Case c : {
             Case{"echo ' 1.12.0 '; echo more", "1.12.0"},
             Case{"echo 1.12.0; exit 3", "неизвестна"},
             Case{"kill -9 $$", "неизвестна"},
             Case{"true", ""},
             Case{nullptr, "неизвестна"},
         }) {
        if (c.script) tool(std::string(installedEngine), c.script);
        else noTool(std::string(installedEngine));
        EXPECT_EQ(engineVersion(std::string(installedEngine)), c.want) << (c.script ? c.script : "missing");
    }
}

TEST_F(ExportSummaryTest, MacOSVersion) {
    EXPECT_EQ(macOSVersion(), "14.5");
    sim.modify([](sim::State& s) {
        // Whitespace is trimmed at both ends, the leading newline included, which leaves "15.1".
        s.ToolOverrides.push_back({"/usr/bin/sw_vers", {"-productVersion"}, 0, "\n 15.1 \n", ""});
    });
    EXPECT_EQ(macOSVersion(), "15.1");
    // The same override still prints 15.1 but now exits with 1, so its output must be ignored.
    // front() is the entry added above as long as no other override came before it.
    sim.modify([](sim::State& s) { s.ToolOverrides.front().Status = 1; });
    EXPECT_EQ(macOSVersion(), "");
}

TEST_F(ExportSummaryTest, CountMatchingWantsTheNameBetweenSpacesAndTheMarker) {
    std::filesystem::create_directories(serviceLogs());
    writeFile(serviceLogs() + "/daemon-2026-12-15.log",
              lines({
                  "t warn ядро_завершилось по_команде=false",
                  "t info ядро_завершилось по_команде=true",
                  "t warn ядро_завершилось_иначе по_команде=false",
                  "t warn ядро_завершилось",  // at the end of the line: no space after it
              }));
    writeFile(serviceLogs() + "/daemon-2026-12-16.log", lines({"t warn ядро_завершилось по_команде=false"}));
    // The same line as in the daemon journal, in a file with another prefix: it would raise the
    // counts if the role were not checked.
    writeFile(serviceLogs() + "/incident-2026-12-16.log", lines({"t warn ядро_завершилось по_команде=false"}));
    struct Case {
        const char* marker;
        int64_t want;
    };
    // An empty marker accepts any line with the name: two from the first daemon file and one from
    // the second make 3. With по_команде=false one line from each file is left, and
    // по_команде=true matches one.
    for (Case c : {Case{"", 3}, Case{"по_команде=false", 2}, Case{"по_команде=true", 1}, Case{"нет", 0}})
        EXPECT_EQ(countMatching(serviceLogs(), "daemon", "ядро_завершилось", c.marker), c.want) << c.marker;
}

TEST_F(ExportSummaryTest, RecentIncidentsByAgeInNameOrder) {
    struct File {
        const char* name;
        std::chrono::seconds age;
        bool recent;
    };
    // The limit is strict: one second short of seven days is recent, exactly seven days is not.
    // сбой-c stands before сбой-b here, so the expected result also shows that the names are
    // sorted.
    const std::vector<File> files = {
        {"сбой-c.txt", 7 * 24h - 1s, true},
        {"сбой-a.txt", 7 * 24h, false},
        {"сбой-b.txt", -1h, true},  // modified "after" now: a clock stepped back
        {"сбой-d.txt", 8 * 24h, false},
        {"сбой-e.log", 1h, false},
        {"incident-f.txt", 1h, false},
    };
    for (const auto& f : files) {
        writeFile(state / f.name, "x");
        // A negative age puts the time ahead of now: -1h becomes an hour later, and still counts
        // as recent.
        setModified(state / f.name, now - f.age);
    }
    // Fits the naming of a snapshot but is a folder, so it must not be listed.
    std::filesystem::create_directory(state / "сбой-dir.txt");
    EXPECT_EQ(recentIncidents(state.path(), now), (std::vector<std::string>{state / "сбой-b.txt", state / "сбой-c.txt"}));
}

TEST(ChannelsBrief, JoinsIdTypeServerPort) {
    Config c;
    EXPECT_EQ(channelsBrief(c), "");
    // An empty server and a zero port are written as they are, and the colons stay, so each entry
    // keeps its four fields: "y:tls::0".
    c.Channels = {channel("x", "reality", "h", 1), channel("y", "tls", "", 0)};
    EXPECT_EQ(channelsBrief(c), "x:reality:h:1,y:tls::0");
}

}  // namespace
}  // namespace velor::test
