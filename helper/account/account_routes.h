// The account routes' replies: JSON with "<", ">" and "&" escaped, provider
// refusals with the provider's status and code, other failures 400 {"error"}.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "helper/net/http_server.h"

namespace velor {

// valid (a JSON text) without white space between tokens and with "<", ">"
// and "&" written as \u003c, \u003e, \u0026; keys, their order and numbers stay
// as they are. Empty or blank text is null.
std::string compactEscapedJSON(std::string_view valid);

// A provider reply passed through unchanged in content; a reply that is not
// JSON is a failure.
http::Response accountJSON(const Result<std::string>& reply);
http::Response accountJSON(const nlohmann::ordered_json& value);
http::Response accountJSON(const nlohmann::json& value);
http::Response accountFailure(const Error& e);

// 1 to 255 bytes without "/", "\", "?", "#", CR, LF; the loose rule has no length limit.
bool pairIDValid(std::string_view id);
bool pairIDLoose(std::string_view id);

}  // namespace velor
