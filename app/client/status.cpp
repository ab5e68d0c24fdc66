/*
 * Turns reply bodies from the user helper into plain structs. Both decoders first parse the body
 * and insist on an object, then let the field readers write straight into a local result that
 * starts from its defaults. The readers' outcomes are folded into one status, and the result is
 * returned only if that status is good. A caller thus gets a complete struct or an error.
 */
#include "app/client/status.h"

#include "common/json_fields.h"
#include "common/json_reader.h"

namespace velor::app {
namespace {

// Parse errors pass through unchanged. Valid JSON of another kind, such as [] or null, is refused
// here, so the decoders can look up keys without checking again.
Result<nlohmann::json> readObject(std::string_view body) {
    auto j = readJSON(body);
    if (!j) return j.error();
    if (!j->is_object()) return fail("not a JSON object");
    return j;
}

}  // namespace

Result<Status> decodeStatus(std::string_view body) {
    auto j = readObject(body);
    if (!j) return j.error();
    const nlohmann::json& o = *j;
    // The defaults matter: a key that is absent from the body leaves its field at the value set
    // here.
    Status s;
    using namespace jsonfield;
    // In declaration order; the first wrongly typed key ends the decoding.
    velor::Status decoded = firstFailure({
        readBool(o, "running", "", s.running),
        readInt(o, "active", "", s.active),
        readBool(o, "auto", "", s.auto_),
        readInt(o, "latency_ms", "", s.latency_ms),
        readInt(o, "down_bps", "", s.down_bps),
        readInt(o, "up_bps", "", s.up_bps),
        readInt(o, "peak_bps", "", s.peak_bps),
        readInts(o, "best_bps", "", s.best_bps),
        readInt(o, "check_wait_ms", "", s.check_wait_ms),
        readInt(o, "check_total_ms", "", s.check_total_ms),
        readInt(o, "check_next_ms", "", s.check_next_ms),
        readText(o, "message", "", s.message),
        readTexts(o, "channels", "", s.channels),
        readBool(o, "allow_server_selection", "", s.allow_server_selection),
        readBool(o, "helper", "", s.helper),
        readBool(o, "helper_outdated", "", s.helper_outdated),
        readBool(o, "center_routing", "", s.center_routing),
        readBool(o, "primary", "", s.primary),
        readBool(o, "autoconnect", "", s.autoconnect),
        readBool(o, "protected", "", s.protected_),
        readBool(o, "protection_armed", "", s.protection_armed),
        readBool(o, "verified", "", s.verified),
    });
    // Some fields of s may already be filled by now; returning just the error drops them together
    // with s.
    if (!decoded) return decoded.error();
    return s;
}

Result<SpeedCheckResult> decodeSpeedCheck(std::string_view body) {
    auto j = readObject(body);
    if (!j) return j.error();
    SpeedCheckResult r;
    using namespace jsonfield;
    // A missing key is no error for the readers, so each is paired with a presence check;
    // otherwise {} would decode as a speed of 0 on an unnamed channel.
    velor::Status decoded = firstFailure({
        requirePresent(*j, "bps", ""),
        readInt(*j, "bps", "", r.bps),
        requirePresent(*j, "channel", ""),
        readText(*j, "channel", "", r.channel),
    });
    if (!decoded) return decoded.error();
    return r;
}

}  // namespace velor::app
