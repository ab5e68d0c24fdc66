// The in-memory tail of the engine's output (the last ten minutes, at most
// 16 MiB), dumped into the incident journal only when a failure asks for it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "helper/journal.h"

namespace velor {

class EngineTail {
public:
    explicit EngineTail(std::shared_ptr<Journal> incident) : out_(std::move(incident)) {}

    // Accepts everything the engine writes; never fails.
    void write(std::string_view bytes);
    // Writes the lines no earlier dump wrote into the incident journal; their count.
    int dump(const std::string& reason);
    // Empties the tail and deletes the incident journal's files.
    Status clear();

    static constexpr int64_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr auto kMaxAge = std::chrono::seconds(600);

private:
    struct Line {
        SysTime at;     // arrival, as written into the journal
        MonoTime mono;  // arrival, for the age limit (immune to clock steps)
        uint64_t seq;   // arrival order
        std::string text;
    };
    void trim(MonoTime now);  // under mu_

    std::mutex mu_;
    std::string pending_;
    std::deque<Line> lines_;
    int64_t size_ = 0;
    uint64_t nextSeq_ = 1;
    // Sequence of the newest line already dumped. A sequence rather than an
    // arrival time, so a wall clock stepped back cannot hide new lines.
    uint64_t dumpedUntil_ = 0;
    std::shared_ptr<Journal> out_;
};

// Does nothing on an absent tail and answers 0.
inline int dump(EngineTail* t, const std::string& reason) { return t ? t->dump(reason) : 0; }

}  // namespace velor
