/*
 * Turns clock instants into text and reads two of the text forms back. The formatters go through
 * local(), which splits an instant into calendar fields and milliseconds; the forms that carry an
 * offset get it from zone(). localMidnight and parseLocalDate go the other way through mktime,
 * which applies the same process zone. parseRFC3339 uses timegm instead, because its text names
 * its own offset and the result must not depend on where the process runs.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <ctime>

namespace velor {

namespace {

struct LocalParts {
    std::tm tm{};
    long millis = 0;
};

LocalParts local(SysTime t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    long long secs = ms / 1000;
    long millis = static_cast<long>(ms % 1000);
    // Division truncates toward zero, so an instant before 1970 can leave a negative remainder.
    // Borrowing a second keeps millis in 0 to 999: -1 ms gives secs 0 and millis -1, then secs -1
    // and millis 999.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    LocalParts p;
    localtime_r(&tt, &p.tm);
    p.millis = millis;
    return p;
}

std::string zone(const std::tm& tm) {
    long off = tm.tm_gmtoff;
    if (off == 0) return "Z";
    // The sign is taken before off is made positive, or both numbers would print with a minus. For
    // -12600: 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return buf;
}

}  // namespace

std::string journalTime(SysTime t) {
    auto p = local(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millis);
    return buf + zone(p.tm);
}

std::string rfc3339Seconds(SysTime t) {
    auto p = local(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
    return buf + zone(p.tm);
}

std::string processLogPrefix(SysTime t) {
    auto p = local(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
    return buf;
}

std::string localDate(SysTime t) {
    auto p = local(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
    return buf;
}

std::string localDateHourMinute(SysTime t) {
    auto p = local(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                  p.tm.tm_hour, p.tm.tm_min);
    return buf;
}

SysTime localMidnight(SysTime t) {
    auto p = local(t);
    p.tm.tm_hour = p.tm.tm_min = p.tm.tm_sec = 0;
    // On a day when the clocks change, midnight can have another offset than t; -1 makes mktime
    // work it out instead of reusing t's flag.
    p.tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&p.tm));
}

std::optional<SysTime> parseLocalDate(const std::string& ymd) {
    int y, m, d;
    char tail;
    if (ymd.size() != 10 || ymd[4] != '-' || ymd[7] != '-') return std::nullopt;
    if (std::sscanf(ymd.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    // sscanf's %d also takes blanks and signs, so "2026-+1-05" gets this far and is refused here.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (ymd[i] < '0' || ymd[i] > '9') return std::nullopt;
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int max = days[m - 1] + (m == 2 && leap ? 1 : 0);
    // mktime would silently turn 30 February into a day in March, so the day is checked against
    // its month first.
    if (d > max) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);
    if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(tt);
}

std::optional<SysTime> parseRFC3339(const std::string& s) {
    int y, mo, d, h, mi, sec;
    int n = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
        return std::nullopt;
    size_t i = 19;
    long long nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // Each digit is worth a tenth of the one before: ".123" adds 100000000, 20000000 and
        // 3000000. From the tenth digit on scale is 0, so extra digits are accepted but add
        // nothing.
        long long scale = 100000000;
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    long off = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        int oh, om;
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    std::time_t tt = timegm(&tm);
    // The fields were read as if they were UTC, so the offset is subtracted: 06:05:04+03:00 less
    // 10800 seconds is 03:05:04 UTC.
    return std::chrono::system_clock::from_time_t(tt - off) +
           std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace velor
