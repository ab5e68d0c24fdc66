/*
 * Turns the account status reply into an AccountStatus in stages: parse, check for an object,
 * check the required keys, then read each member with its type. The first stage to fail ends the
 * decoding with its error, and the partly filled value is a local that never reaches the caller.
 */
#include "app/client/account_status.h"

#include "common/json_fields.h"
#include "common/json_reader.h"

namespace velor::app {
namespace {

using nlohmann::json;

// A member that may be missing or null; otherwise an integer.
velor::Status readOptionalInt(const json& o, const char* key, std::optional<int64_t>& out) {
    // No value is a success that leaves out untouched, so the field stays absent rather than
    // becoming 0.
    const json* v = jsonfield::present(o, key);
    if (!v) return {};
    auto n = jsonfield::intValue(*v, key);
    if (!n) return n.error();
    out = *n;
    return {};
}

// The same for an unsigned 64-bit integer: a negative number or a fraction fails.
velor::Status readOptionalUInt(const json& o, const char* key, std::optional<uint64_t>& out) {
    const json* v = jsonfield::present(o, key);
    if (!v) return {};
    // This test must come first, because is_number_integer is also true for unsigned values. So 7
    // is taken here, -1 gets the negative-number error, and 1.5 falls through to the type error.
    if (v->is_number_unsigned()) {
        out = v->get<uint64_t>();
        return {};
    }
    if (v->is_number_integer()) return fail(std::string(key) + ": a negative number");
    return jsonfield::typeError(key, "an unsigned integer", *v);
}

}  // namespace

Result<AccountStatus> decodeAccountStatus(std::string_view body) {
    auto j = readJSON(body);
    if (!j) return j.error();
    if (!j->is_object()) return fail("not a JSON object");
    const json& o = *j;
    AccountStatus a;
    using namespace jsonfield;
    // Every key is required but the two optional numbers.
    if (auto st = requirePresent(
            o, {"bootstrap", "signed_in", "keychain_error", "pending_credentials", "device_id", "active", "plan", "error"}, "");
        !st)
        return st.error();
    // The braces run every reader, in order, before firstFailure sees the results; a failed one
    // does not stop those after it.
    velor::Status decoded = firstFailure({
        readBool(o, "bootstrap", "", a.bootstrap),
        readBool(o, "signed_in", "", a.signed_in),
        readBool(o, "keychain_error", "", a.keychain_error),
        readBool(o, "pending_credentials", "", a.pending_credentials),
        readText(o, "device_id", "", a.device_id),
        readBool(o, "active", "", a.active),
        readText(o, "plan", "", a.plan),
        readOptionalInt(o, "ends_at", a.ends_at),
        readOptionalUInt(o, "revision", a.revision),
        readText(o, "error", "", a.error),
    });
    if (!decoded) return decoded.error();
    return a;
}

}  // namespace velor::app
