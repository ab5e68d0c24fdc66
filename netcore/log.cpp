/*
 * Turns log calls into tagged lines on standard error. The level methods pass through a threshold
 * filter, while always and fatal go straight to the output step, so no level setting hides them.
 */
#include "netcore/log.h"

#include <unistd.h>

#include "common/clock.h"
#include "common/timefmt.h"

namespace velor::netcore {

void Logger::configure(const std::string& level, bool timestamp) {
    timestamp_ = timestamp;
    // Any name not listed here, "fatal" or a misspelling alike, gives the highest threshold.
    if (level == "trace") min_ = Level::trace;
    else if (level == "debug") min_ = Level::debug;
    else if (level == "info") min_ = Level::info;
    else if (level == "warn") min_ = Level::warn;
    else if (level == "error") min_ = Level::error;
    else min_ = Level::fatal;
}

void Logger::write(Level l, const std::string& m) const {
    if (!enabled(l)) return;
    // Indexed by the enum's value, so the order must follow Level.
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    emit(names[static_cast<int>(l)], m);
}

void Logger::always(const std::string& m) const { emit("WARN", m); }

void Logger::emit(const char* tag, const std::string& m) const {
    std::string line;
    if (timestamp_) line = processLogPrefix(now());
    line += tag;
    line += ' ';
    line += m;
    line += '\n';
    // A write may take only part of the line, so off tracks what has gone out; an error drops the
    // rest.
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

}  // namespace velor::netcore
