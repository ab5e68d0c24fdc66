/*
 * Keeps recent engine output in memory as numbered lines and copies it to the journal on request.
 * write() splits bytes into lines and trims old ones, and dump() writes those numbered above
 * dumpedUntil_, all under mu_.
 */
#include "helper/tail.h"

#include <vector>

#include "common/timefmt.h"

namespace velor {

void EngineTail::write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    SysTime at = velor::now();
    MonoTime mono = velor::steadyNow();
    pending_.append(bytes);
    takeRawLines(pending_, [&](std::string_view text) {
        size_ += static_cast<int64_t>(text.size());
        lines_.push_back(Line{at, mono, nextSeq_++, std::string(text)});
    });
    trim(mono);
}

void EngineTail::trim(MonoTime now) {
    while (!lines_.empty() && (now - lines_.front().mono > kMaxAge || size_ > kMaxBytes)) {
        size_ -= static_cast<int64_t>(lines_.front().text.size());
        lines_.pop_front();
    }
}

int EngineTail::dump(const std::string& reason) {
    std::lock_guard lock(mu_);
    trim(velor::steadyNow());
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        if (l.seq <= dumpedUntil_) continue;
        out.push_back(journalTime(l.at) + " " + l.text);
    }
    if (out.empty()) return 0;
    dumpedUntil_ = lines_.back().seq;
    int n = static_cast<int>(out.size());
    // The tail's lock is held across the journal writes: tail before journal.
    event(out_.get(), "warn", "журнал_ядра_при_сбое", {{"причина", reason}, {"строк", n}});
    if (out_) out_->append(out);
    return n;
}

// nextSeq_ and dumpedUntil_ are kept, so lines arriving later still number above the last dump.
Status EngineTail::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    pending_.clear();
    size_ = 0;
    return out_ ? out_->clear() : Status{};
}

}  // namespace velor
