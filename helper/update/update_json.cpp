/*
 * Reads each member by looking its key up once, treating missing and null alike, checking the
 * stored type and only then writing the caller's variable. True therefore means read or absent, so
 * callers set a default first. Integers are range-checked before they are cast to another
 * signedness.
 */
#include "helper/update/update_json.h"

#include <limits>

namespace velor::updatejson {

namespace {

// The result points into j, so it holds only while j is unchanged.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

std::optional<int64_t> intValue(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 gives nothing instead of turning
        // negative in the cast.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

bool readBool(const nlohmann::json& j, const char* key, bool& out) {
    const auto* v = member(j, key);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
    const auto* v = member(j, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool readInt(const nlohmann::json& j, const char* key, int64_t& out) {
    const auto* v = member(j, key);
    if (!v) return true;
    auto n = intValue(*v);
    if (!n) return false;
    out = *n;
    return true;
}

bool readUint(const nlohmann::json& j, const char* key, uint64_t& out) {
    const auto* v = member(j, key);
    if (!v) return true;
    if (v->is_number_unsigned()) {
        out = v->get<uint64_t>();
        return true;
    }
    // Code can store a non-negative number as signed: 5 is taken here, -5 fails.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v->get<int64_t>());
        return true;
    }
    return false;
}

bool readOptionalInt(const nlohmann::json& j, const char* key, std::optional<int64_t>& out) {
    const auto* v = member(j, key);
    if (!v) return true;
    // Unlike in the other readers, a failure here also empties out.
    out = intValue(*v);
    return out.has_value();
}

std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace velor::updatejson
