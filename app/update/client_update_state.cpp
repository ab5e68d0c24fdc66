/*
 * Reads the helper's update status strictly and parses build numbers leniently.
 * decodeClientUpdateState returns a complete record or an error, never a partly filled one, while
 * parseBuildNumber answers 0 for text it cannot read. UpdateNotificationState numbers each change
 * of target.
 */
#include "app/update/client_update_state.h"

#include "common/json_fields.h"
#include "common/json_reader.h"

namespace velor::app {

Result<ClientUpdateState> decodeClientUpdateState(std::string_view body) {
    auto j = readJSON(body);
    if (!j) return j.error();
    if (!j->is_object()) return fail("not a JSON object");
    const nlohmann::json& o = *j;
    ClientUpdateState s;
    using namespace jsonfield;
    // Every key is required.
    for (const char* key : {"configured", "due", "error", "required", "target_build", "version", "notice", "paused",
                            "auto_update", "phase", "progress", "last_checked_at"})
        if (auto st = requirePresent(o, key, ""); !st) return st.error();
    // Presence was checked above, so a missing key is reported before a wrong type in another
    // field.
    velor::Status decoded = firstFailure({
        readBool(o, "configured", "", s.configured),
        readBool(o, "due", "", s.due),
        readText(o, "error", "", s.error),
        readBool(o, "required", "", s.required),
        readInt(o, "target_build", "", s.target_build),
        readText(o, "version", "", s.version),
        readText(o, "notice", "", s.notice),
        readBool(o, "paused", "", s.paused),
        readBool(o, "auto_update", "", s.auto_update),
        readText(o, "phase", "", s.phase),
        readInt(o, "progress", "", s.progress),
        readInt(o, "last_checked_at", "", s.last_checked_at),
    });
    if (!decoded) return decoded.error();
    return s;
}

int64_t parseBuildNumber(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text and a lone sign have no digits.
    if (i == text.size()) return 0;
    // The negative range reaches one further than the positive one.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so v never overflows. With the positive limit
        // 9223372036854775807 and v at 922337203685477580, digit 7 passes and digit 8 yields 0.
        if (v > (limit - d) / 10) return 0;
        v = v * 10 + d;
    }
    // The lowest value is returned directly because its magnitude does not fit in int64_t.
    if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

// Repeating the current target yields nothing and keeps the generation; a new one returns the
// number already increased.
std::optional<uint64_t> UpdateNotificationState::replace(int64_t build) {
    if (build == target) return std::nullopt;
    target = build;
    return ++generation;
}

}  // namespace velor::app
