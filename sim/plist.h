// Reading XML property lists (the launchd job files of the simulated Mac).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velor::sim {

// The property list's one top-level value as JSON: dict -> object, array ->
// array, string -> string, integer -> number, true/false -> boolean. Refuses a
// document that is not well-formed XML, holds no or several top-level values,
// nests deeper than 32 or uses an element a property list does not have (data
// and date are not simulated).
Result<nlohmann::json> parsePlist(std::string_view xml);

}  // namespace velor::sim
