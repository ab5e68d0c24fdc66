// Daily append-only event journals: "<prefix>-YYYY-MM-DD.log", one line per event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

struct JournalFile {
    std::string path;
    SysTime day;       // local midnight of the file's date
    int64_t size = 0;  // filled only by the tidy
};

class Journal {
public:
    // Creates dir (mode 0755) with its parents; opens no file yet.
    static std::shared_ptr<Journal> open(const std::string& dir, const std::string& prefix);

    // level: "info", "warn" or "error"; every level but "info" is serious.
    void event(std::string_view level, std::string_view name, const JournalPairs& pairs = {});
    // Writes each line unchanged, as serious.
    void append(const std::vector<std::string>& lines);
    // Raw-text writer: complete lines are stamped with the time and written.
    void write(std::string_view bytes);
    // Closes the open file and deletes every file of this prefix.
    Status clear();

    const std::string& dir() const { return dir_; }
    const std::string& prefix() const { return prefix_; }

private:
    Journal(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
    void writeLine(const std::string& line, bool serious);  // under mu_

    std::string dir_, prefix_;
    std::mutex mu_;
    std::string day_;
    int fd_ = -1;
    int64_t size_ = 0;
    std::string pending_;
    bool writing_ = false;

public:
    ~Journal();
    // The path of the file this journal is writing now, empty when none is open.
    std::string openPath();
};

// Does nothing on an absent journal.
inline void event(Journal* j, std::string_view level, std::string_view name, const JournalPairs& pairs = {}) {
    if (j) j->event(level, name, pairs);
}

// Journal files of a directory, all prefixes, oldest date first.
std::vector<JournalFile> journalFiles(const std::string& dir);
// Calls each with every line of every file of prefix, oldest first, gzip or plain.
void readJournalLines(const std::string& dir, const std::string& prefix,
                      const std::function<void(std::string_view)>& each);
// Compresses, deletes by age (3 and 7 days) and keeps the directory under 500 MiB.
void tidyJournals(const std::string& dir, SysTime now);
// Tidies now and then every hour until stop is requested.
void keepTidy(const std::string& dir, std::stop_token stop);
// path -> path.gz; see tidyJournals.
Result<std::string> gzipFile(const std::string& path);

}  // namespace velor
