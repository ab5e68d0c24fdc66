/*
 * Decodes the helper's JSON status into a ClientUpdateState, all or nothing: a missing or wrongly
 * typed key ends it with an error. The notification record beside it numbers the changes of the
 * wanted build, so work begun for an earlier build can be told apart by its generation.
 */
#include "app/model/client_update_state.h"

#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace velor::app {

Result<ClientUpdateState> decodeClientUpdateState(std::string_view body) {
    auto j = readJSON(body);
    if (!j) return j.error();
    if (!j->is_object()) return fail("not a JSON object");
    const nlohmann::json& o = *j;
    ClientUpdateState s;
    using namespace jsonfield;
    // Every key is required.
    if (auto st = requirePresent(o, {"configured", "due", "error", "required", "target_build", "version", "notice",
                                     "paused", "auto_update", "phase", "progress", "last_checked_at"},
                                 "");
        !st)
        return st.error();
    // The reads all run before firstFailure looks at them, so a failure may leave s partly filled;
    // s is then dropped.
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

int64_t parseBuildNumber(std::string_view text) { return parseSignedDecimal(text).value_or(0); }

std::optional<uint64_t> UpdateNotificationState::replace(int64_t build) {
    // From the initial -1, replace(0) returns 1, a second replace(0) nothing, and replace(42)
    // returns 2.
    if (build == target) return std::nullopt;
    target = build;
    return ++generation;
}

}  // namespace velor::app
