// Time-zone helpers for tests of local-time behaviour.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "common/clock.h"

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
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;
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

}  // namespace velor::test
