/*
 * Writes log lines to one file per prefix and local day, reads them back, and ages the files out
 * of their directory. An event or a piece of raw output is first turned into stamped, escaped
 * text; then, under the journal's mutex, it goes to an append-only descriptor that is swapped when
 * the line's date differs from the open file's. Reading, clearing and tidying find files by name
 * through journalFiles, and the tidy's size limit relies on its oldest-first order. The tidy
 * compresses and later deletes files by calendar age.
 */
#include "helper/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

#include "common/errors.h"
#include "common/private_file.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace velor {

namespace {

bool asciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The escaped form quoteText gives s, without its surrounding quotes.
void appendEscaped(std::string& out, std::string_view s) {
    std::string q = quoteText(s);
    out.append(q, 1, q.size() - 2);
}

// True when every non-ASCII character of s is printable (quoteText keeps it as is;
// any escape makes its output longer than the text plus the two quotes).
bool nonASCIIPrintable(std::string_view s) {
    // ASCII is stepped over because journalValue has already dealt with it; only runs of high
    // bytes are put to quoteText.
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
        // UTF-8 sequences never hold ASCII bytes, so a run of high bytes is whole.
        if (quoteText(s.substr(i, j - i)).size() != j - i + 2) return false;
        i = j;
    }
    return true;
}

const std::regex& journalName() {
    // Compiled once, on first use. The first group is greedy, so a prefix may hold hyphens itself:
    // "a-b-2024-05-06.log.gz" gives "a-b" and "2024-05-06".
    static const std::regex re(R"(^(.+)-(\d{4}-\d{2}-\d{2})\.log(\.gz)?$)");
    return re;
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A case-sensitive substring search: "WARNING" counts as serious, "error" in lower case does not.
bool seriousText(std::string_view s) {
    return s.find("ERROR") != std::string_view::npos || s.find("WARN") != std::string_view::npos ||
           s.find("FATAL") != std::string_view::npos;
}

// Days since the epoch of a "YYYY-MM-DD" date, counted on the calendar (a day
// with a daylight-saving change is still one day).
std::optional<long> civilDays(const std::string& ymd) {
    int y, m, d;
    if (std::sscanf(ymd.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                     std::chrono::day{static_cast<unsigned>(d)}};
    // The pattern accepts any digits, so a date such as 2023-02-30 gets this far and is turned
    // down here.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
}

// Repeats short writes until all n bytes are out. On failure written still tells how many bytes
// went in, which writeLine needs to keep its size count right.
bool writeAll(int fd, const char* p, size_t n, size_t& written) {
    written = 0;
    while (written < n) {
        ssize_t k = ::write(fd, p + written, n - written);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(k);
    }
    return true;
}

// Splits what read delivers into lines; a line past kJournalMaxLine or a read
// error (read answering < 0) ends the input. At the end a last line without
// its line feed is delivered too.
void eachLine(const std::function<long(char*, size_t)>& read, const std::function<void(std::string_view)>& each) {
    std::string buf;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        long n = read(chunk.data(), chunk.size());
        if (n < 0) return;
        if (n == 0) {
            if (!buf.empty()) each(buf);
            return;
        }
        buf.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0, lf;
        while ((lf = buf.find('\n', start)) != std::string::npos) {
            if (lf - start > kJournalMaxLine) return;
            // The view points into buf, which is erased from after this loop, so a callback that
            // wants to keep the line must copy it.
            each(std::string_view(buf).substr(start, lf - start));
            start = lf + 1;
        }
        buf.erase(0, start);
        // An unfinished line is measured too, so input without line feeds cannot grow the buffer
        // by more than one chunk past the limit.
        if (buf.size() > kJournalMaxLine) return;
    }
}

void readPlain(const std::string& path, const std::function<void(std::string_view)>& each) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // from blocking the open. The type is then checked on the descriptor, so it concerns the very
    // file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        eachLine(
            [fd](char* p, size_t n) -> long {
                for (;;) {
                    ssize_t k = ::read(fd, p, n);
                    if (k < 0 && errno == EINTR) continue;
                    return static_cast<long>(k);
                }
            },
            each);
    }
    ::close(fd);
}

void readGzip(const std::string& path, const std::function<void(std::string_view)>& each) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // From here gz owns fd and gzclose closes it; only when gzdopen fails does the descriptor
    // remain ours to close.
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        ::close(fd);
        return;
    }
    bool first = true;
    eachLine(
        [gz, &first](char* p, size_t n) -> long {
            int k = gzread(gz, p, static_cast<unsigned>(n));
            if (k == 0) {
                // zlib reports a cut-off stream as a plain end; its last line
                // would be a fragment.
                int err = Z_OK;
                gzerror(gz, &err);
                if (err != Z_OK) return -1;
            }
            // Checked after the first gzread, when zlib has looked at the header, and before that
            // chunk is handed on, so nothing from a file without one is delivered.
            if (first) {
                first = false;
                // zlib passes input without a gzip header through unchanged; such
                // a file is not ours to read as a journal.
                if (gzdirect(gz)) return -1;
            }
            return k;
        },
        each);
    gzclose(gz);
}

}  // namespace

std::string journalValue(std::string_view text) {
    if (text.empty()) return "\"\"";
    bool high = false;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // These characters would blur where a value ends in a key=value line: a=b comes out
        // quoted, while a plain word stays bare.
        if (c == ' ' || c == '"' || c == '=' || asciiControl(c)) return quoteText(text);
        if (c >= 0x80) high = true;
    }
    if (high && !nonASCIIPrintable(text)) return quoteText(text);
    return std::string(text);
}

std::string journalRawText(std::string_view line) {
    // Colour codes must go first; the loop below would otherwise turn their escape characters into
    // visible text.
    std::string s = stripColour(line);
    if (!s.empty() && s.back() == '\r') s.pop_back();  // CRLF line endings
    if (blank(s)) return {};
    bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
    if (plain) return s;
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // Only control characters are escaped among ASCII. Tabs, quotes and backslashes stay
            // as they are, since raw text is not wrapped in quotes.
            if (asciiControl(c) && c != '\t')
                appendEscaped(out, std::string_view(s).substr(i, 1));
            else
                out += s[i];
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
        // The whole run goes in at once so that a multi-byte character is judged as one and not
        // byte by byte.
        appendEscaped(out, std::string_view(s).substr(i, j - i));
        i = j;
    }
    return out;
}

namespace {

// Where to cut s at most max bytes in: before a UTF-8 continuation byte rather
// than through a character.
size_t cutPoint(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // s is longer than max here, so s[max] exists. With max 10 and a two-byte character at 9 and
    // 10, the cut moves back to 9. If the bytes at 10, 9, 8 and 7 are all continuations the text
    // is not valid UTF-8, and the cut stays at 10. The result is never 0 for the limits used here,
    // so callers always advance.
    size_t cut = max;
    while (cut > max - 3 && continuation(cut)) --cut;
    return continuation(cut) ? max : cut;
}

}  // namespace

void takeRawLines(std::string& pending, const std::function<void(std::string_view)>& each) {
    auto emit = [&](std::string_view raw) {
        std::string text = journalRawText(raw);
        std::string_view rest = text;
        while (!rest.empty()) {
            // Cut again after escaping, because escapes make the text longer: a raw line within
            // the pending limit can still exceed the journal line limit.
            size_t n = cutPoint(rest, kJournalRawTextMax);
            each(rest.substr(0, n));
            rest.remove_prefix(n);
        }
    };
    // start walks through pending and the consumed part is erased once at the end, which keeps the
    // views handed to emit valid meanwhile.
    size_t start = 0;
    for (;;) {
        std::string_view rest = std::string_view(pending).substr(start);
        size_t lf = rest.find('\n');
        size_t len = lf == std::string_view::npos ? rest.size() : lf;
        if (lf != std::string_view::npos && len <= kJournalMaxPending) {
            emit(rest.substr(0, len));
            start += len + 1;
            continue;
        }
        // Without a line feed, a tail within the limit stays in pending for the next call. A
        // longer stretch, ended or not, is cut below and the loop looks at the remainder again.
        if (len <= kJournalMaxPending) break;
        size_t cut = cutPoint(rest, kJournalMaxPending);
        emit(rest.substr(0, cut));
        start += cut;
    }
    pending.erase(0, start);
}

std::shared_ptr<Journal> Journal::open(const std::string& dir, const std::string& prefix) {
    std::error_code ec;
    // The error is not reported: if the directory cannot be made, writeLine fails to open its file
    // and drops the line.
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<Journal>(new Journal(dir, prefix));
}

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller holds mu_. Clearing the descriptor and day together makes the next writeLine open a
// file afresh.
void Journal::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    day_.clear();
    size_ = 0;
}

std::string Journal::openPath() {
    std::lock_guard lock(mu_);
    return fd_ >= 0 ? dir_ + "/" + prefix_ + "-" + day_ + ".log" : std::string();
}

// The caller holds mu_. If no file can be opened the line is dropped, and because fd_ is then -1
// the next line tries again.
void Journal::writeLine(const std::string& line, bool serious, const std::string& today) {
    if (fd_ < 0 || day_ != today) {
        closeFile();
        std::string path = dir_ + "/" + prefix_ + "-" + today + ".log";
        // O_NONBLOCK keeps a planted FIFO from blocking the open; it is then
        // refused as not a regular file.
        const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        // Exclusive creation tells a new file from an existing one, so the mode is set only on a
        // file created here.
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);  // whatever the process umask is
        } else if (errno == EEXIST) {
            fd = ::open(path.c_str(), flags);
        }
        if (fd < 0) return;
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        day_ = today;
        // Starting from the present size makes the cap cover what was written before this open,
        // for instance by an earlier run.
        size_ = st.st_size;
    }
    // Tested before writing, so the line that crosses the cap is still written whole; after it
    // only serious lines get in.
    if (size_ > kJournalFileCap && !serious) return;
    std::string full = line;
    full += '\n';
    size_t written = 0;
    writeAll(fd_, full.data(), full.size(), written);
    size_ += static_cast<int64_t>(written);
}

void Journal::event(std::string_view level, std::string_view name, const JournalPairs& pairs) {
    // One reading of the clock gives both stamp and file date, so the two agree at midnight. It is
    // taken before the lock, so lines from different threads may stand slightly out of stamp
    // order.
    SysTime t = velor::now();
    std::string day = localDate(t);
    std::string line = journalTime(t);
    line += ' ';
    line += level;
    line += ' ';
    line += name;
    for (const auto& [key, value] : pairs) {
        line += ' ';
        // Only values are escaped. Names and keys go in as given, so callers must pass ones
        // without spaces, "=" or line feeds.
        line += key;
        line += '=';
        line += journalValue(value.text);
    }
    std::lock_guard lock(mu_);
    writeLine(line, level != "info", day);
}

void Journal::append(const std::vector<std::string>& lines) {
    std::string day = localDate(velor::now());
    std::lock_guard lock(mu_);
    for (const auto& l : lines) writeLine(l, true, day);
}

void Journal::write(std::string_view bytes) {
    // All lines completed by this call share one stamp; a line begun in an earlier call gets the
    // time at which it was completed.
    SysTime t = velor::now();
    std::string stamp = journalTime(t), day = localDate(t);
    std::lock_guard lock(mu_);
    pending_.append(bytes);
    // The callback runs with mu_ held and must use writeLine: event or append would lock the same
    // non-recursive mutex again. Each chunk of a long line gets its own stamp and is judged
    // serious or not by itself.
    takeRawLines(pending_, [&](std::string_view text) {
        std::string line = stamp;
        line += ' ';
        line += text;
        writeLine(line, seriousText(text), day);
    });
}

Status Journal::clear() {
    std::lock_guard lock(mu_);
    // Closed before deleting, so that the next line creates a new file instead of going into an
    // unlinked one. The lock is held to the end, which keeps other threads from reopening a file
    // midway.
    closeFile();
    Status result;
    const std::string mine = prefix_ + "-";
    for (const auto& f : journalFiles(dir_)) {
        if (!startsWith(baseName(f.path), mine)) continue;
        // A file already gone is no error. After a failure the loop goes on, and the first error
        // is the one returned.
        if (::unlink(f.path.c_str()) != 0 && errno != ENOENT && result) result = lastSysError("remove", f.path);
    }
    return result;
}

std::vector<JournalFile> journalFiles(const std::string& dir) {
    std::vector<std::pair<std::string, JournalFile>> named;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened counts as having no journals.
    if (!d) return {};
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        std::smatch m;
        if (!std::regex_match(name, m, journalName())) continue;
        auto day = parseLocalDate(m[2].str());
        if (!day) continue;
        named.push_back({name, JournalFile{dir + "/" + name, *day, 0}});
    }
    ::closedir(d);
    // Ordered by date first and name second, so files of several prefixes are interleaved by day.
    // readJournalLines and the tidy's size limit depend on this order.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
        if (a.second.day != b.second.day) return a.second.day < b.second.day;
        return a.first < b.first;
    });
    std::vector<JournalFile> out;
    out.reserve(named.size());
    for (auto& n : named) out.push_back(std::move(n.second));
    return out;
}

void readJournalLines(const std::string& dir, const std::string& prefix,
                      const std::function<void(std::string_view)>& each) {
    const std::string mine = prefix + "-";
    for (const auto& f : journalFiles(dir)) {
        if (!startsWith(baseName(f.path), mine)) continue;
        if (endsWith(f.path, ".gz"))
            readGzip(f.path, each);
        else
            readPlain(f.path, each);
    }
}

Result<std::string> gzipFile(const std::string& path) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return lastSysError("open", path);
    struct stat st{};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return Error("gzip " + path + ": not a regular file");
    }
    const std::string gzPath = path + ".gz";
    // O_TRUNC lets a new attempt overwrite a partial copy left by an interrupted one.
    int out = ::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (out < 0) {
        Error e = lastSysError("create", gzPath);
        ::close(in);
        return e;
    }
    ::fchmod(out, 0644);
    // Closes both descriptors and removes the partial copy, leaving the plain file in place. gz
    // has its own descriptor and must be closed before this is called.
    auto failWith = [&](Error e) -> Result<std::string> {
        ::close(in);
        ::close(out);
        ::unlink(gzPath.c_str());
        return e;
    };
    // zlib closes the descriptor it is given; keep our own to sync before the
    // plain file goes.
    int zfd = ::dup(out);
    gzFile gz = zfd < 0 ? nullptr : gzdopen(zfd, "wb");
    if (!gz) {
        if (zfd >= 0) ::close(zfd);
        return failWith(Error("gzip " + gzPath + ": cannot start compression"));
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is taken before gzclose, which may change errno; likewise gzerror below is
            // read before gzclose frees its text.
            Error e = lastSysError("read", path);
            gzclose(gz);
            return failWith(e);
        }
        if (n == 0) break;
        if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            int zerr = 0;
            Error e("gzip " + gzPath + ": " + gzerror(gz, &zerr));
            gzclose(gz);
            return failWith(e);
        }
    }
    // gzclose writes out the remaining data and the trailer, so its result must be checked, and it
    // must come before the sync. The plain file is removed only after both succeed.
    if (gzclose(gz) != Z_OK) return failWith(Error("gzip " + gzPath + ": write failed"));
    if (::fsync(out) != 0) return failWith(lastSysError("sync", gzPath));
    ::close(in);
    ::close(out);
    // If this fails both files remain and the caller gets an error, although the copy is complete.
    if (::unlink(path.c_str()) != 0) return lastSysError("remove", path);
    return gzPath;
}

void tidyJournals(const std::string& dir, SysTime now) {
    auto today = civilDays(localDate(now));
    if (!today) return;
    struct Kept {
        std::string path;
        int64_t size;
        bool removable;  // dated before today: no journal writes into it any more
    };
    std::vector<Kept> kept;
    for (const auto& f : journalFiles(dir)) {
        auto fileDay = civilDays(localDate(f.day));
        if (!fileDay) continue;
        // Whole calendar days: when today is 10 May, a file of 7 May has age 3 and is compressed,
        // and one of 3 May has age 7 and is deleted. A file dated in the future has a negative age
        // and is left alone.
        long age = *today - *fileDay;
        if (age >= 7) {
            ::unlink(f.path.c_str());
            continue;
        }
        std::string path = f.path;
        if (age >= 3 && endsWith(path, ".log")) {
            // When compression fails, path still names the plain file, which then counts with its
            // full size.
            if (auto gz = gzipFile(path)) path = *gz;
        }
        // Measured after compression, so the total uses the size now on disk.
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back({path, st.st_size, age >= 1});
    }
    int64_t total = 0;
    for (const auto& k : kept) total += k.size;
    // Goes from the oldest on. With three files of 200,000,000 bytes, the last of them today's,
    // the total is 600,000,000; removing the first gives 400,000,000, under the cap, and the loop
    // stops. Today's files count towards the total but are passed over.
    for (const auto& k : kept) {
        if (total <= kJournalDirCap) break;
        if (!k.removable) continue;
        ::unlink(k.path.c_str());
        total -= k.size;
    }
}

void keepTidy(const std::string& dir, std::stop_token stop) {
    // Tidies once before the first wait, so even a short run cleans up. The call occupies its
    // thread until the wait reports a stop.
    do {
        tidyJournals(dir, velor::now());
    } while (velor::sleepFor(std::chrono::hours(1), stop));
}

void journalFolderSyncFailures(std::shared_ptr<Journal> log) {
    if (!log) return;
    (void)reportFolderSyncFailures([log](const Error& failure) {
        log->event("warn", "папка_не_сброшена_на_диск", {{"ошибка", failure}});
    });
}

}  // namespace velor
