// Daily append-only event journals: "<prefix>-YYYY-MM-DD.log", one line per event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace velor {

// One value of an event's key=value pair, already in its text form.
struct JournalValue {
    std::string text;
    JournalValue(std::string s) : text(std::move(s)) {}
    JournalValue(const char* s) : text(s ? s : "") {}
    JournalValue(std::string_view s) : text(s) {}
    JournalValue(bool b) : text(b ? "true" : "false") {}
    JournalValue(int v) : text(std::to_string(v)) {}
    JournalValue(long v) : text(std::to_string(v)) {}
    JournalValue(long long v) : text(std::to_string(v)) {}
    JournalValue(unsigned v) : text(std::to_string(v)) {}
    JournalValue(unsigned long v) : text(std::to_string(v)) {}
    JournalValue(unsigned long long v) : text(std::to_string(v)) {}
    // Durations are written as whole milliseconds, truncated toward zero.
    template <class R, class P>
    JournalValue(std::chrono::duration<R, P> d)
        : text(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) {}
    JournalValue(const Error& e) : text(e.message) {}
};

using JournalPairs = std::vector<std::pair<std::string, JournalValue>>;

// The value as it stands in a line: unchanged, or quoted and escaped when it is
// empty or holds a space, a double quote, "=", a control character or anything
// not printable.
std::string journalValue(std::string_view text);

// One line of raw program output as journals keep it: colour codes removed, a
// line-ending CR dropped, and every other control or non-printable character
// written as its backslash escape, so outside output cannot move the cursor,
// overwrite earlier text or hide itself when the journal is shown.
std::string journalRawText(std::string_view line);

// Longest line readJournalLines delivers.
inline constexpr size_t kJournalMaxLine = 1024 * 1024;
// Longest raw-text line kept waiting for its line feed; a longer one is cut
// there (at a character boundary) and kept as it stands.
inline constexpr size_t kJournalMaxPending = 1024 * 1024;
// Longest raw text in one journal line, leaving room for the time stamp, so
// every line written stays readable by readJournalLines.
inline constexpr size_t kJournalRawTextMax = kJournalMaxLine - 64;
// Takes every complete line out of pending (cutting one that outgrew
// kJournalMaxPending) and hands each its kept text (journalRawText), in chunks of
// at most kJournalRawTextMax bytes; blank lines give nothing.
void takeRawLines(std::string& pending, const std::function<void(std::string_view)>& each);
// Past this many bytes a day's file takes only serious lines.
inline constexpr int64_t kJournalFileCap = 209'715'200;
// The tidy keeps all journals of a directory at or below this many bytes.
inline constexpr int64_t kJournalDirCap = 524'288'000;

struct JournalFile {
    std::string path;
    SysTime day;       // local midnight of the file's date
    int64_t size = 0;  // filled only by the tidy
};

class Journal {
public:
    // Creates dir (mode 0755) with its parents; opens no file yet.
    static std::shared_ptr<Journal> open(const std::string& dir, const std::string& prefix);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // level: "info", "warn" or "error"; every level but "info" is serious.
    void event(std::string_view level, std::string_view name, const JournalPairs& pairs = {});
    // Writes each line unchanged, as serious.
    void append(const std::vector<std::string>& lines);
    // Raw-text writer: complete lines are stamped with the time and written,
    // serious when they mention ERROR, WARN or FATAL. Takes every byte.
    void write(std::string_view bytes);
    // Closes the open file and deletes every file of this prefix.
    Status clear();

    const std::string& dir() const { return dir_; }
    const std::string& prefix() const { return prefix_; }
    // The path of the file this journal is writing now, empty when none is open.
    std::string openPath();

private:
    Journal(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
    // All under mu_. day is the local date the line's time stamp carries, so a
    // line stamped before midnight never lands in the next day's file.
    void writeLine(const std::string& line, bool serious, const std::string& day);
    void closeFile();

    const std::string dir_, prefix_;
    std::mutex mu_;
    std::string day_;  // local date of the open file
    int fd_ = -1;
    int64_t size_ = 0;
    std::string pending_;
};

// Does nothing on an absent journal.
inline void event(Journal* j, std::string_view level, std::string_view name, const JournalPairs& pairs = {}) {
    if (j) j->event(level, name, pairs);
}

// From now on every failing flush of a folder after a private file was
// replaced (writePrivateAtomic) is journalled as warn "папка_не_сброшена_на_диск"
// with ошибка: the write itself succeeded, so nobody else hears of it.
void journalFolderSyncFailures(std::shared_ptr<Journal> log);

// Journal files of a directory, all prefixes, oldest date first.
std::vector<JournalFile> journalFiles(const std::string& dir);
// Calls each with every line of every file of prefix, oldest first, gzip or plain.
void readJournalLines(const std::string& dir, const std::string& prefix,
                      const std::function<void(std::string_view)>& each);
// Compresses (3 days), deletes (7 days) and keeps the directory at or below
// 500 MiB. Files of today's date are never touched.
void tidyJournals(const std::string& dir, SysTime now);
// Tidies now and then every hour until stop is requested.
void keepTidy(const std::string& dir, std::stop_token stop);
// path -> path.gz; the plain file is deleted once the copy is complete.
Result<std::string> gzipFile(const std::string& path);

}  // namespace velor
