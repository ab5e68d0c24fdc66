/*
 * Reads typed fields out of a parsed JSON object without relying on the library's own conversions.
 * A lookup first folds missing and null keys into one case, then the value's type is tested, and
 * out is assigned only after that test passes. Both list readers share one template that differs
 * only in the element converter, and the require functions put a presence check in front of the
 * plain readers. There is no shared state, so calls may come in any order.
 */
#include "app/client/json_fields.h"

#include <cmath>

namespace velor::app::json {
namespace {

// Gives messages such as "active: not a 64-bit integer"; want therefore carries its own article.
Unexpected wrongType(const char* key, const char* want) { return fail(std::string(key) + ": not " + want); }

// The value at key, or null for a missing key.
const nlohmann::json* present(const nlohmann::json& obj, const char* key) {
    // find on a value that is not an object gives end(), so such an obj reads as if it had no
    // keys.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

template <class T, class Convert>
velor::Status readList(const nlohmann::json& obj, const char* key, std::vector<T>& out, const char* want, Convert convert) {
    const nlohmann::json* v = present(obj, key);
    if (!v) return {};
    if (!v->is_array()) return wrongType(key, want);
    std::vector<T> list;
    list.reserve(v->size());
    // One bad element fails the whole list, null included: [1, null] is an error, not a list of
    // one.
    for (const auto& e : *v) {
        std::optional<T> one = convert(e);
        if (!one) return wrongType(key, want);
        list.push_back(std::move(*one));
    }
    // Replaced only once every element has converted, so a failure halfway leaves out untouched.
    // An empty array does clear it.
    out = std::move(list);
    return {};
}

std::optional<std::string> asString(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace

std::optional<int64_t> asInt(const nlohmann::json& v) {
    // is_number_integer is also true for unsigned values, which need the range check below. Parsed
    // text stores 5 as unsigned and -5 as signed.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        // The checks come first because casting an out-of-range double is undefined. 1e3 gives
        // 1000 and 1.5 is refused, as is 18446744073709551616, which the parser stores as a double
        // because it exceeds 64 bits.
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

velor::Status readBool(const nlohmann::json& obj, const char* key, bool& out) {
    const nlohmann::json* v = present(obj, key);
    if (!v) return {};
    if (!v->is_boolean()) return wrongType(key, "a boolean");
    out = v->get<bool>();
    return {};
}

velor::Status readBool(const nlohmann::json& obj, const char* key, std::optional<bool>& out) {
    const nlohmann::json* v = present(obj, key);
    if (!v) {
        // Unlike the other readers, this one clears out when the key is missing or null, so an
        // earlier answer cannot pass for a current one.
        out.reset();
        return {};
    }
    if (!v->is_boolean()) return wrongType(key, "a boolean");
    out = v->get<bool>();
    return {};
}

velor::Status readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
    const nlohmann::json* v = present(obj, key);
    if (!v) return {};
    auto n = asInt(*v);
    if (!n) return wrongType(key, "a 64-bit integer");
    out = *n;
    return {};
}

velor::Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
    const nlohmann::json* v = present(obj, key);
    if (!v) return {};
    if (!v->is_string()) return wrongType(key, "a string");
    out = v->get<std::string>();
    return {};
}

velor::Status readIntList(const nlohmann::json& obj, const char* key, std::vector<int64_t>& out) {
    return readList(obj, key, out, "a list of 64-bit integers", asInt);
}

velor::Status readStringList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
    return readList(obj, key, out, "a list of strings", asString);
}

velor::Status requireInt(const nlohmann::json& obj, const char* key, int64_t& out) {
    // readInt alone would report success for a missing key and leave out as it was.
    if (!present(obj, key)) return fail(std::string(key) + ": missing");
    return readInt(obj, key, out);
}

velor::Status requireString(const nlohmann::json& obj, const char* key, std::string& out) {
    if (!present(obj, key)) return fail(std::string(key) + ": missing");
    return readString(obj, key, out);
}

}  // namespace velor::app::json
