// Typed reading of the members of JSON objects that came from outside the
// process (channel lists, signed server lists, provider replies): a missing
// member or a null keeps the target as it is, unknown members are ignored, and
// a member of another type fails with a text naming it, e.g.
// "nodes[0].port: expected an integer, got a string". Integers are whole
// numbers only: a fraction, or a value beyond the signed 64-bit range, is
// refused rather than truncated. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velor::jsonfield {

template <class J>
std::string kindOf(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return "null";
        case J::value_t::object: return "an object";
        case J::value_t::array: return "an array";
        case J::value_t::string: return "a string";
        case J::value_t::boolean: return "a boolean";
        case J::value_t::number_float: return "a fractional number";
        case J::value_t::number_integer:
        case J::value_t::number_unsigned: return "an integer";
        default: return "an unsupported value";
    }
}

template <class J>
Error typeError(const std::string& where, const char* want, const J& got) {
    return Error(where + ": expected " + want + ", got " + kindOf(got));
}

// "base.key", or "key" at the top.
inline std::string memberPath(const std::string& base, std::string_view key) {
    return base.empty() ? std::string(key) : base + "." + std::string(key);
}
inline std::string elementPath(const std::string& base, size_t i) { return base + "[" + std::to_string(i) + "]"; }

template <class J>
Status requireObject(const J& j, const std::string& where) {
    if (!j.is_object()) return typeError(where, "an object", j);
    return {};
}

// The member, or nullptr when it is missing or null.
template <class J>
const J* present(const J& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// An integer value (where names it in errors).
template <class J>
Result<int64_t> intValue(const J& v, const std::string& where) {
    if (v.is_number_unsigned()) {
        auto u = v.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(where + ": integer out of range");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<int64_t>();
    return typeError(where, "an integer", v);
}

template <class J>
Status readInt(const J& obj, const char* key, const std::string& base, int64_t& out) {
    const J* v = present(obj, key);
    if (!v) return {};
    Result<int64_t> n = intValue(*v, memberPath(base, key));
    if (!n) return n.error();
    out = *n;
    return {};
}

template <class J>
Status readUint(const J& obj, const char* key, const std::string& base, uint64_t& out) {
    const J* v = present(obj, key);
    if (!v) return {};
    if (v->is_number_unsigned()) {
        out = v->template get<uint64_t>();
        return {};
    }
    if (v->is_number_integer() && v->template get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(v->template get<int64_t>());
        return {};
    }
    if (v->is_number_integer()) return fail(memberPath(base, key) + ": integer out of range");
    return typeError(memberPath(base, key), "an integer", *v);
}

// An optional integer: a missing member or a null leaves it absent.
template <class J>
Status readInt(const J& obj, const char* key, const std::string& base, std::optional<int64_t>& out) {
    const J* v = present(obj, key);
    if (!v) {
        out.reset();
        return {};
    }
    Result<int64_t> n = intValue(*v, memberPath(base, key));
    if (!n) return n.error();
    out = *n;
    return {};
}

template <class J>
Status readText(const J& obj, const char* key, const std::string& base, std::string& out) {
    const J* v = present(obj, key);
    if (!v) return {};
    if (!v->is_string()) return typeError(memberPath(base, key), "a string", *v);
    out = v->template get<std::string>();
    return {};
}

template <class J>
Status readBool(const J& obj, const char* key, const std::string& base, bool& out) {
    const J* v = present(obj, key);
    if (!v) return {};
    if (!v->is_boolean()) return typeError(memberPath(base, key), "a boolean", *v);
    out = v->template get<bool>();
    return {};
}

// The three states of an optional flag: a missing member or a null leaves it
// absent (also when it held a value before).
template <class J>
Status readBool(const J& obj, const char* key, const std::string& base, std::optional<bool>& out) {
    const J* v = present(obj, key);
    if (!v) {
        out.reset();
        return {};
    }
    if (!v->is_boolean()) return typeError(memberPath(base, key), "a boolean", *v);
    out = v->template get<bool>();
    return {};
}

// A member that must be there (and not null) before it is read as above.
template <class J>
Status requirePresent(const J& obj, const char* key, const std::string& base) {
    if (!present(obj, key)) return fail(memberPath(base, key) + ": missing");
    return {};
}

// Every one of keys there (and not null), checked in order: the first missing
// one is the error.
template <class J>
Status requirePresent(const J& obj, std::initializer_list<const char*> keys, const std::string& base) {
    for (const char* key : keys)
        if (!present(obj, key)) return fail(memberPath(base, key) + ": missing");
    return {};
}

// A list whose every element is decoded by one(element, its path) → Result<T>.
// An element of the wrong type (null included) fails; the list is replaced whole.
template <class J, class T, class F>
Status readList(const J& obj, const char* key, const std::string& base, std::vector<T>& out, F one) {
    const J* v = present(obj, key);
    if (!v) return {};
    const std::string where = memberPath(base, key);
    if (!v->is_array()) return typeError(where, "an array", *v);
    std::vector<T> list;
    list.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        Result<T> item = one((*v)[i], elementPath(where, i));
        if (!item) return item.error();
        list.push_back(std::move(*item));
    }
    out = std::move(list);
    return {};
}

template <class J>
Status readTexts(const J& obj, const char* key, const std::string& base, std::vector<std::string>& out) {
    return readList(obj, key, base, out, [](const J& v, const std::string& where) -> Result<std::string> {
        if (!v.is_string()) return typeError(where, "a string", v);
        return v.template get<std::string>();
    });
}

template <class J>
Status readInts(const J& obj, const char* key, const std::string& base, std::vector<int64_t>& out) {
    return readList(obj, key, base, out, [](const J& v, const std::string& where) { return intValue(v, where); });
}

// Every status in order; the first failure.
inline Status firstFailure(std::initializer_list<Status> steps) {
    for (const auto& st : steps)
        if (!st) return st;
    return {};
}

}  // namespace velor::jsonfield
