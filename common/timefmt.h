// The time forms the system writes, all in local time with the zone of the process.
#pragma once

#include <optional>
#include <string>

#include "common/clock.h"

namespace velor {

// 2026-12-16T06:05:04.123+03:00, or ...Z when the offset is zero (journal lines).
std::string journalTime(SysTime t);
// 2026-12-16T06:05:04+03:00, or ...Z (RFC 3339 to the second).
std::string rfc3339Seconds(SysTime t);
// "2026/12/16 06:05:04 " (the process log's line prefix, with its trailing space).
std::string processLogPrefix(SysTime t);
// "2026-12-16" (the local date, as journal file names carry it).
std::string localDate(SysTime t);
// "2026-12-16-0605" (local date, hour and minute).
std::string localDateHourMinute(SysTime t);
// Local midnight of t's date.
SysTime localMidnight(SysTime t);
// Local midnight of a "YYYY-MM-DD" date; nothing when the text is not a valid date.
std::optional<SysTime> parseLocalDate(const std::string& ymd);
// Parses RFC 3339 ("2026-12-16T06:05:04+03:00", fractions allowed).
std::optional<SysTime> parseRFC3339(const std::string& s);

}  // namespace velor
