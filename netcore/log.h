// The engine's output: one line per event on standard error, filtered by the
// document's log level, with or without a time stamp. Secrets never go here.
#pragma once

#include <string>

namespace velor::netcore {

enum class Level { trace, debug, info, warn, error, fatal };

class Logger {
public:
    void configure(const std::string& level, bool timestamp);
    void trace(const std::string& m) const { write(Level::trace, m); }
    void debug(const std::string& m) const { write(Level::debug, m); }
    void info(const std::string& m) const { write(Level::info, m); }
    void warn(const std::string& m) const { write(Level::warn, m); }
    void error(const std::string& m) const { write(Level::error, m); }
    // Written whatever the level: notices that must never be hidden.
    void always(const std::string& m) const;
    void fatal(const std::string& m) const { emit("FATAL", m); }
    bool enabled(Level l) const { return l >= min_; }

private:
    void write(Level l, const std::string& m) const;
    void emit(const char* tag, const std::string& m) const;
    Level min_ = Level::info;
    bool timestamp_ = true;
};

}  // namespace velor::netcore
