// Reading the fields of a JSON object from the user helper with the types
// checked by hand: nlohmann's conversions would turn 1.5 into 1, a large
// unsigned number into a negative one, or throw. Each reader leaves the
// field's value alone when the key is missing or null, sets it when the
// value has the field's type, and fails with the key's name otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

// velor::Status (no value or an error) is spelled out: the application's
// status model is also called Status.

namespace velor::app::json {

// Integers within the signed 64-bit range; a whole-valued number written with
// a fraction or exponent (2.0, 1e3) counts as that integer.
std::optional<int64_t> asInt(const nlohmann::json& v);

velor::Status readBool(const nlohmann::json& obj, const char* key, bool& out);
velor::Status readBool(const nlohmann::json& obj, const char* key, std::optional<bool>& out);
velor::Status readInt(const nlohmann::json& obj, const char* key, int64_t& out);
velor::Status readString(const nlohmann::json& obj, const char* key, std::string& out);
velor::Status readIntList(const nlohmann::json& obj, const char* key, std::vector<int64_t>& out);
velor::Status readStringList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out);

// The same readers for a key that must be present (and not null).
velor::Status requireInt(const nlohmann::json& obj, const char* key, int64_t& out);
velor::Status requireString(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace velor::app::json
