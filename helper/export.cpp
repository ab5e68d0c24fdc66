/*
 * Collects journals, incident files, state files and fresh tool output into one zip, together with
 * a text summary computed from the same journals. exportJournals leads: createSibling opens a
 * temporary file, ZipOutput carries libzip's writes into it, and addEntries queues the sources
 * through EntryAdder. File contents are read and compressed in zip_close, so the output object and
 * the builder's strings have to live until then. The finished file is closed and renamed to its
 * final path last. The summary's counting functions go through journals line by line and keep
 * counters or a bounded heap, not the journals themselves.
 */
#include "helper/export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <shared_mutex>

#include "common/errors.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "helper/paths.h"
#include "platform/platform.h"

namespace velor {

namespace {

// A hanging tool must not hold up start-up or an export for long.
constexpr std::chrono::seconds kToolLimit{3};
constexpr std::chrono::seconds kSnapshotToolLimit{5};

// 1980-01-01 as an MS-DOS date (day 1, month 1, year 0 from 1980).
constexpr zip_uint16_t kEarliestDosDate = (0 << 9) | (1 << 5) | 1;

constexpr std::string_view kIncidentPrefix = "сбой-";
constexpr std::string_view kIncidentEntryPrefix = "incident-";

// "2026-12-16 06:05:04 +03:00": the export time of the summary's first line.
std::string summaryTime(SysTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // The offset is in seconds east of UTC. It is made positive before the division so that the
    // sign is printed once: -12600 gives '-', 3 hours and 1800 / 60 = 30 minutes, "-03:30".
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
    return buf;
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result can be followed by "/" and a file name in each case: "a.zip" gives ".", "/a.zip"
// gives "/", and "/x/a.zip" gives "/x".
std::string parentDir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The first three space-separated fields of a journal line (time, level, event);
// fewer when the line has fewer.
std::vector<std::string_view> leadingFields(std::string_view line, size_t want) {
    // The views point into line and are valid no longer than it is. Two spaces in a row produce an
    // empty field, and an empty line produces one empty field.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (out.size() < want) {
        size_t sp = line.find(' ', start);
        if (sp == std::string_view::npos) {
            out.push_back(line.substr(start));
            break;
        }
        out.push_back(line.substr(start, sp - start));
        start = sp + 1;
    }
    return out;
}

// Opens a source file of the export for reading: regular files only, so a FIFO
// or device planted in a journal folder cannot stall the export.
FILE* openRegular(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type
    // is then checked on the open descriptor, not on the path, so the file checked is the file
    // read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Non-blocking mode was needed for the open alone; the reads that follow use ordinary blocking
    // mode.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the FILE owns the descriptor and fclose closes it; on failure it is still ours to
    // close.
    FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

// The archive's output: libzip writes through this into the open temporary
// file, with a 4096-byte buffer. It reports itself as an empty archive, so
// libzip starts a new one.
class ZipOutput {
public:
    explicit ZipOutput(int fd) : fd_(fd) { zip_error_init(&zerr_); }
    ~ZipOutput() { zip_error_fini(&zerr_); }
    // libzip keeps this object's address as the callback argument, so the object must stay where
    // it is and have one owner of its error state.
    ZipOutput(const ZipOutput&) = delete;
    ZipOutput& operator=(const ZipOutput&) = delete;

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<ZipOutput*>(self)->command(data, len, cmd);
    }

    // errno of the first failed write, 0 when none failed.
    int writeErrno() const { return writeErrno_; }

private:
    // Answers libzip's requests to the source. A negative result means failure, with the reason
    // left in zerr_, from where libzip fetches it through ZIP_SOURCE_ERROR.
    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        // Nothing is released on these: the descriptor and the temporary file belong to
        // exportJournals, which closes and removes them itself.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_REMOVE:
            return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_SEEK: {
            // With position and length both 0, a seek is accepted if it lands on 0 and fails
            // otherwise, in keeping with an empty archive.
            zip_int64_t to = zip_source_seek_compute_offset(0, 0, data, len, &zerr_);
            return to < 0 ? -1 : 0;
        }
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &zerr_);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = 0;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&zerr_, data, len);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_BEGIN_WRITE:
            // Buffered bytes are dropped and the file is emptied and rewound together, so that
            // used_, offset_ and the real file position agree from the start.
            used_ = 0;
            if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return failWrite();
            offset_ = 0;
            return 0;
        case ZIP_SOURCE_WRITE:
            return write(static_cast<const char*>(data), len);
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &zerr_);
            if (!args) return -1;
            // The buffered bytes belong at the old position, so they must go out before the seek;
            // afterwards they would land at the new one and overwrite other data.
            if (!flush()) return -1;
            off_t to = ::lseek(fd_, static_cast<off_t>(args->offset), args->whence);
            if (to < 0) return failWrite();
            offset_ = to;
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            // The position libzip sees includes bytes not yet written: with 4096 bytes in the file
            // and 100 in the buffer it is 4196. Entry offsets in the archive depend on this.
            return static_cast<zip_int64_t>(offset_ + static_cast<int64_t>(used_));
        case ZIP_SOURCE_COMMIT_WRITE:
            // The last partly filled buffer reaches the file here. With fsync inside the commit, a
            // late write error makes zip_close fail, before the file is renamed into place.
            if (!flush()) return -1;
            if (::fsync(fd_) != 0) return failWrite();
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // Bytes already in the file stay there; exportJournals removes the whole temporary
            // file when zip_close fails.
            used_ = 0;
            return 0;
        default:
            zip_error_set(&zerr_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t write(const char* p, zip_uint64_t n) {
        zip_uint64_t left = n;
        while (left > 0) {
            // A full buffer is written out when the next byte arrives, not when it fills. From an
            // empty buffer, 5000 bytes copy 4096, flush, then leave 904 buffered.
            if (used_ == sizeof buf_ && !flush()) return -1;
            size_t take = std::min<size_t>(left, sizeof buf_ - used_);
            std::copy(p, p + take, buf_ + used_);
            used_ += take;
            p += take;
            left -= take;
        }
        return static_cast<zip_int64_t>(n);
    }

    bool flush() {
        size_t done = 0;
        // write may accept part of the data, so the loop goes on from where it stopped, and a call
        // interrupted by a signal is repeated. A result of 0 is turned into EIO, as repeating it
        // could loop forever.
        while (done < used_) {
            ssize_t w = ::write(fd_, buf_ + done, used_ - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                failWrite();
                return false;
            }
            done += static_cast<size_t>(w);
        }
        offset_ += static_cast<int64_t>(used_);
        used_ = 0;
        return true;
    }

    zip_int64_t failWrite() {
        // Call this directly after the failed system call, before anything else can change errno.
        // The first error is kept in writeErrno_, since later failures may be mere consequences of
        // it.
        int err = errno;
        if (!writeErrno_) writeErrno_ = err ? err : EIO;
        zip_error_set(&zerr_, ZIP_ER_WRITE, err);
        return -1;
    }

    int fd_;
    char buf_[4096];
    size_t used_ = 0;
    int64_t offset_ = 0;  // file offset of buf_[0]
    zip_error_t zerr_;
    int writeErrno_ = 0;
};

// Entries of the archive under construction. An entry whose source cannot be
// opened or added is left out; the data of every entry stays with the builder
// until the archive is finished.
class EntryAdder {
public:
    explicit EntryAdder(zip_t* za) : za_(za) {}

    void bytes(const std::string& name, std::string data) {
        // A deque does not move its elements on push_back, so the pointers libzip holds into
        // earlier strings stay valid. A vector could relocate them.
        held_.push_back(std::move(data));
        const std::string& d = held_.back();
        // The 0 tells libzip not to free the data; it reads straight from held_ when the archive
        // is closed.
        zip_source_t* src = zip_source_buffer_create(d.data(), d.size(), 0, nullptr);
        if (src) add(name, src);
    }

    void file(const std::string& name, const std::string& path) {
        FILE* f = openRegular(path);
        if (!f) return;
        // The source takes over f and closes it when it is freed, so each added file stays open
        // until the archive is closed or discarded. The length -1 means up to the end of the file.
        zip_source_t* src = zip_source_filep_create(f, 0, -1, nullptr);
        if (!src) {
            std::fclose(f);
            return;
        }
        add(name, src);
    }

private:
    void add(const std::string& name, zip_source_t* src) {
        // libzip owns the source once this succeeds; after a failure it must be freed here.
        // Without ZIP_FL_OVERWRITE a name already in the archive is refused, so the first entry of
        // that name stays.
        zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            return;
        }
        auto i = static_cast<zip_uint64_t>(idx);
        (void)zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0);
        // No modification time of the export's own: the earliest the format
        // can say, 1980-01-01 00:00.
        (void)zip_file_set_dostime(za_, i, 0, kEarliestDosDate, 0);
    }

    zip_t* za_;
    std::deque<std::string> held_;
};

// A fresh file next to path, created with mode 0666 before the file-creation
// mask; never an existing file or a link.
Result<std::pair<int, std::string>> createSibling(const std::string& path) {
    // The temporary file shares the target's folder because rename works within one file system;
    // from another volume it would fail.
    const std::string dir = parentDir(path);
    // A name already taken is the one failure worth another random name; others, such as a missing
    // folder, would recur and end the loop at once. Errors name the requested path, not the
    // temporary one.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char rnd[8];
        if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return sysError("open", path, errno);
        std::string tmp = dir + "/.velor-export-" +
                          toHex(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair<int, std::string>{fd, tmp};
        if (errno != EEXIST) return sysError("open", path, errno);
    }
    return sysError("open", path, EEXIST);
}

// Runs five tools on the way, two for the summary and three for the network snapshot, with time
// limits of 3 + 3 + 5 + 5 + 5 = 21 seconds in total. Sources that cannot be opened are skipped
// without failing the export.
void addEntries(UserApp& app, EntryAdder& add, SysTime now) {
    const std::string helperLogs = app.stateDir + "/logs";
    const std::string serviceLogs = platform::hostPath(serviceJournalFolder);

    add.bytes("summary.txt", exportSummary(app, now));
    for (const auto& f : journalFiles(helperLogs)) add.file("helper/" + baseName(f.path), f.path);
    for (const auto& f : journalFiles(serviceLogs)) add.file("service/" + baseName(f.path), f.path);
    add.file("service/engine-before-journals.log", platform::hostPath(serviceEngineLog));
    for (const auto& path : recentIncidents(app.stateDir, now)) {
        std::string name = baseName(path);
        // Swaps the Cyrillic prefix for the ASCII one: "сбой-1.txt" becomes
        // "incidents/incident-1.txt". The cut is counted in bytes and stays in range because
        // recentIncidents returns names that start with that prefix.
        add.file("incidents/" + std::string(kIncidentEntryPrefix) + name.substr(kIncidentPrefix.size()), path);
    }
    add.file("state/state.json", app.stateDir + "/state.json");
    add.file("state/foreign-vpn.json", foreignVPNFile(app.stateDir));
    add.bytes("network-now.txt", fullNetworkSnapshot());
}

}  // namespace

std::string exportName(SysTime now) { return "Велор-журналы-" + localDateHourMinute(now) + ".zip"; }

std::string engineVersion(const std::string& path) {
    platform::ToolRun run;
    run.path = path;
    run.args = {"version"};
    run.limit = kToolLimit;
    auto out = platform::runTool(run);
    if (!out || out->status != 0) return "неизвестна";
    // When the output has no line break, find gives npos and substr takes all of it.
    return trimSpace(std::string_view(out->out).substr(0, out->out.find('\n')));
}

std::string macOSVersion() {
    platform::ToolRun run;
    run.path = "/usr/bin/sw_vers";
    run.args = {"-productVersion"};
    run.limit = kToolLimit;
    auto out = platform::runTool(run);
    if (!out || out->status != 0) return "";
    return trimSpace(out->out);
}

std::string channelsBrief(const Config& cfg) {
    std::string out;
    for (const auto& c : cfg.Channels) {
        if (!out.empty()) out += ",";
        out += c.ID + ":" + c.Type + ":" + c.Server + ":" + std::to_string(c.Port);
    }
    return out;
}

std::vector<std::string> recentIncidents(const std::string& dir, SysTime now) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!startsWith(name, kIncidentPrefix) || !endsWith(name, ".txt")) continue;
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The file time has nanoseconds, while the system clock may count in coarser ticks, so the
        // conversion has to be explicit.
        SysTime modified = SysTime(std::chrono::duration_cast<SysTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A file exactly seven days old is left out. One dated after now gives a negative age and
        // is kept.
        if (now - modified < incidentMaxAge) names.push_back(std::move(name));
    }
    ::closedir(d);
    // readdir gives no particular order; sorting makes the archive's order repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto& n : names) out.push_back(dir + "/" + n);
    return out;
}

int64_t countMatching(const std::string& dir, const std::string& prefix, const std::string& name,
                      const std::string& marker) {
    // The spaces make it match a whole field: "проверка" does not count a line whose event is
    // "проверка_провалена".
    const std::string needle = " " + name + " ";
    int64_t n = 0;
    readJournalLines(dir, prefix, [&](std::string_view line) {
        if (line.find(needle) != std::string_view::npos && line.find(marker) != std::string_view::npos) ++n;
    });
    return n;
}

std::string countByDay(const std::string& dir, const std::string& prefix, const std::vector<std::string>& names) {
    // Ordered by key, so days written year first come out oldest first. std::less<> lets find take
    // a string_view without building a string for each line.
    std::map<std::string, std::vector<int64_t>, std::less<>> days;
    readJournalLines(dir, prefix, [&](std::string_view line) {
        auto f = leadingFields(line, 3);
        // Lines without three fields, or with a first field too short to hold a date of ten
        // characters, are not counted.
        if (f.size() < 3 || f[0].size() < 10) return;
        auto it = days.find(f[0].substr(0, 10));
        // The row is created before the event is compared, so a day with other events alone still
        // appears, with zeros.
        if (it == days.end()) it = days.emplace(std::string(f[0].substr(0, 10)), std::vector<int64_t>(names.size())).first;
        for (size_t i = 0; i < names.size(); ++i)
            if (f[2] == names[i]) ++it->second[i];
    });
    std::string out = "  день       ";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
    out += "\n";
    // Counts follow the order of names. With three names, a day that had the first four times and
    // the third once prints as "  2026-12-16 4 0 1".
    for (const auto& [day, counts] : days) {
        out += "  " + day;
        for (int64_t c : counts) out += " " + std::to_string(c);
        out += "\n";
    }
    return out;
}

std::vector<std::string> lastSerious(const std::string& helperDir, const std::string& serviceDir, size_t keep) {
    // Only the newest lines are kept while reading: journals can be large.
    std::priority_queue<std::string, std::vector<std::string>, std::greater<>> newest;
    auto take = [&](std::string_view line) {
        auto f = leadingFields(line, 2);
        if (f.size() < 2 || (f[1] != "warn" && f[1] != "error")) return;
        // The top of the heap is the smallest line kept, so a greater one replaces it. With keep
        // 2, lines starting 10:00, 10:05 and 10:03 leave 10:03 and 10:05. Whole lines are
        // compared, which sorts by time because the time comes first. With keep 0 nothing is
        // stored.
        if (newest.size() < keep) {
            newest.emplace(line);
        } else if (keep > 0 && line > std::string_view(newest.top())) {
            newest.pop();
            newest.emplace(line);
        }
    };
    // Both roles feed the same heap, so keep limits the two together and their lines are merged by
    // time.
    readJournalLines(helperDir, "helper", take);
    readJournalLines(serviceDir, "daemon", take);
    std::vector<std::string> out;
    out.reserve(newest.size());
    // The heap yields its smallest line first, so the result is oldest to newest without another
    // sort.
    while (!newest.empty()) {
        out.push_back(newest.top());
        newest.pop();
    }
    return out;
}

std::string fullNetworkSnapshot() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"/usr/sbin/netstat", {"-rn", "-f", "inet"}},
        {"/usr/sbin/scutil", {"--dns"}},
        {"/sbin/ifconfig", {}},
    };
    std::string out;
    for (const auto& [path, args] : tools) {
        out += "=== " + path;
        for (const auto& a : args) out += " " + a;
        out += "\n";
        platform::ToolRun run;
        run.path = path;
        run.args = args;
        run.limit = kSnapshotToolLimit;
        auto r = platform::runTool(run);
        // The heading is already written, so a tool that failed or timed out shows as a heading
        // with nothing under it.
        if (r && r->status == 0) out += r->out;
        out += "\n";
    }
    return out;
}

std::string exportSummary(UserApp& app, SysTime now) {
    const std::string helperLogs = app.stateDir + "/logs";
    const std::string serviceLogs = platform::hostPath(serviceJournalFolder);

    std::shared_ptr<const Config> cfg;
    {
        // Copying the pointer is enough under the lock: it keeps this configuration alive and the
        // text below is built from it unlocked.
        std::shared_lock lk(app.cfgMu);
        cfg = app.cfg;
    }
    std::string channel = "нет";
    bool running = false, verified = false;
    int64_t latency = 0;
    std::string lastError;
    {
        // app.mu is taken before cfgMu; code that needs both must keep this order or risk a
        // deadlock. Values are copied out so that the tools and journal reads below run without
        // either lock.
        std::lock_guard lk(app.mu);
        std::shared_lock cl(app.cfgMu);
        // The index is checked against the configuration in force now, as the list may have
        // changed since it was set. Without a match the channel stays "нет".
        if (app.cfg && app.active >= 0 && static_cast<size_t>(app.active) < app.cfg->Channels.size())
            channel = app.cfg->Channels[static_cast<size_t>(app.active)].ID;
        running = app.running;
        verified = app.verified;
        latency = app.latencyMs;
        lastError = app.lastError;
    }
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };

    std::string s;
    s += "Велор, выгрузка журналов " + summaryTime(now) + "\n";
    s += "macOS " + macOSVersion() + " | ядро " + engineVersion(std::string(installedEngine)) + "\n";
    s += "каналы: " + (cfg ? channelsBrief(*cfg) : std::string()) + "\n";
    s += "сейчас: канал=" + channel + " работает=" + flag(running) + " подтверждено=" + flag(verified) +
         " задержка_мс=" + std::to_string(latency) + " сообщение=" + quoteText(lastError) + "\n";
    s += "\n";
    s += "помощник по дням:\n";
    // The order of the names sets the order of the table's columns, in the heading and in each
    // row.
    s += countByDay(helperLogs, "helper",
                    {"проверка", "проверка_провалена", "промах", "приложения_не_проходят", "переподключение",
                     "смена_канала", "dns_системы_не_отвечает", "снимок_сбоя", "подключение_по_кнопке",
                     "отключение_по_кнопке"});
    s += "\n";
    s += "служба по дням:\n";
    s += countByDay(serviceLogs, "daemon", {"ядро_запуск", "ядро_готово", "ядро_не_поднялось", "ядро_завершилось"});
    s += "сохранений журнала ядра при сбое (папка service, файлы incident-*): " +
         std::to_string(countMatching(serviceLogs, "incident", "журнал_ядра_при_сбое", "")) + "\n";
    s += "падений ядра (завершилось не по команде): " +
         std::to_string(countMatching(serviceLogs, "daemon", "ядро_завершилось", "по_команде=false")) + "\n";
    s += "\n";
    s += "последние " + std::to_string(summarySeriousLines) + " событий warn и error, помощник и служба по времени:\n";
    for (const auto& line : lastSerious(helperLogs, serviceLogs, summarySeriousLines)) s += line + "\n";
    return s;
}

Result<std::string> exportJournals(UserApp& app, const std::string& destination, SysTime now) {
    std::string path = destination;
    if (path.empty()) {
        auto home = platform::homeDir(::getuid());
        if (!home) return home.error();
        path = *home + "/Downloads/" + exportName(now);
    }

    auto sibling = createSibling(path);
    if (!sibling) return sibling.error();
    auto [fd, tmp] = *sibling;
    // Ends a failed export while fd is still open. fd and tmp are captured by copy through
    // initialisers, since they are structured bindings.
    auto abandon = [&, fd = fd, tmp = tmp](Error e) -> Result<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };

    // Declared before the archive so that it outlives it; libzip calls back into it up to
    // zip_close or zip_discard.
    ZipOutput out(fd);
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_function_create(&ZipOutput::callback, &out, &zerr);
    if (!src) {
        Error e("create " + path + ": " + zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return abandon(e);
    }
    zip_t* za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!za) {
        // The message is copied into e first, because zip_error_fini frees the text. A failed open
        // leaves src with the caller, so it is freed here; after a successful one the archive owns
        // it.
        Error e("create " + path + ": " + zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        zip_source_free(src);
        return abandon(e);
    }
    zip_error_fini(&zerr);

    {
        // This scope keeps the builder, and the strings libzip reads from it, alive through
        // zip_close or zip_discard.
        EntryAdder add(za);
        addEntries(app, add, now);
        // Success frees za. After a failure za still exists, so its error text is read first and
        // zip_discard then releases it. A failed system write is reported by its errno, which says
        // more than libzip's general write error.
        if (zip_close(za) != 0) {
            Error e = out.writeErrno() ? sysError("write", path, out.writeErrno())
                                       : Error("write " + path + ": " + zip_strerror(za));
            zip_discard(za);
            return abandon(e);
        }
    }

    // close can still report a delayed write error, so the file is not renamed before it succeeds.
    // abandon is not used from here on, since it would close the same descriptor number again.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return sysError("close", path, err);
    }
    // rename replaces whatever is at path, a symbolic link included, and never
    // writes through it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return sysError("rename", path, err);
    }
    return path;
}

}  // namespace velor
