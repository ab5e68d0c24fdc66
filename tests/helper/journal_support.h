// Small helpers shared by the journal and engine tail tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "helper/journal.h"

namespace velor::test {

// Sets the process's time zone for the life of a scope.
struct ScopedTZ {
    explicit ScopedTZ(const char* zone) {
        if (const char* old = getenv("TZ")) saved = old, had = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTZ() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool had = false;
};

// A local wall-clock time in the zone in force.
inline SysTime localTime(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::milliseconds(ms);
}

inline std::vector<std::string> journalLines(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    readJournalLines(dir, prefix, [&](std::string_view l) { out.emplace_back(l); });
    return out;
}

// Creates (or resizes) a sparse file of the given size without writing it.
inline bool sparseFile(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok;
}

inline bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> dirNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velor::test
