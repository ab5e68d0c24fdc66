// Members of the update service's JSON records, read strictly: a key that is
// missing or null keeps the zero value, a value of another type fails, and an
// integer member takes only an integer that fits (1.0 and 1e2 fail).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velor::updatejson {

// j is an object. Each returns false when the member has the wrong type.
bool readBool(const nlohmann::json& j, const char* key, bool& out);
bool readString(const nlohmann::json& j, const char* key, std::string& out);
bool readInt(const nlohmann::json& j, const char* key, int64_t& out);
bool readUint(const nlohmann::json& j, const char* key, uint64_t& out);
// Null or missing leaves out empty.
bool readOptionalInt(const nlohmann::json& j, const char* key, std::optional<int64_t>& out);

// An integer value that fits; nothing for any other value.
std::optional<int64_t> intValue(const nlohmann::json& v);

// Compact text; text that is not UTF-8 is replaced rather than thrown on.
std::string compact(const nlohmann::json& j);

}  // namespace velor::updatejson
