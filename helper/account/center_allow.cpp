// The calls the relay carries for a signed-in user.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "helper/account/center_relay.h"
#include "helper/build_number.h"

namespace velor {

namespace {

struct AllowedCall {
    std::string_view method;
    std::string_view path;  // "{id}" stands for one identifier segment
};

constexpr std::array<AllowedCall, 17> kAllowed = {{
    {"GET", "/v1/plans"},
    {"GET", "/v1/devices"},
    {"GET", "/v1/profile"},
    {"POST", "/v1/pair/codes"},
    {"POST", "/v1/auth/verify"},
    {"POST", "/v1/auth/request"},
    {"POST", "/v1/pair/requests"},
    {"POST", "/v1/pair/device-code/approve"},
    {"POST", "/v1/pair/device-code/inspect"},
    {"POST", "/v1/app-updates/report"},
    {"DELETE", "/v1/devices/{id}"},
    {"GET", "/v1/pair/requests/{id}"},
    {"GET", "/v1/pair/codes/{id}"},
    {"POST", "/v1/pair/requests/{id}/approve"},
    {"POST", "/v1/pair/codes/{id}/approve"},
    {"POST", "/v1/pair/requests/{id}/inspect"},
    {"POST", "/v1/pair/requests/{id}/claim"},
}};

constexpr std::string_view kUpdateCheck = "/v1/app-updates/macos";
constexpr size_t kMaxIDLength = 160;

bool identifier(std::string_view s) {
    if (s.empty() || s.size() > kMaxIDLength) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Segment by segment: literals exactly, "{id}" an identifier. A query string
// or an empty segment matches nothing.
bool matches(std::string_view pattern, std::string_view path) {
    auto want = split(pattern, '/');
    auto got = split(path, '/');
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "{id}") {
            if (!identifier(got[i])) return false;
        } else if (want[i] != got[i]) {
            return false;
        }
    }
    return true;
}

// A decimal integer from 1 to 9999 in canonical form.
bool protocolNumber(std::string_view s) {
    if (s.empty() || s.size() > 4 || s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// GET /v1/app-updates/macos?build=…&arch=…&helper_protocol=…, each key once
// and nothing else. Escapes and alternative separators are refused outright, so
// what is checked here is what the provider reads.
bool updateCheck(std::string_view path) {
    if (path.find_first_of("%+;#") != std::string_view::npos) return false;
    auto q = path.find('?');
    if (q == std::string_view::npos || path.substr(0, q) != kUpdateCheck) return false;
    int build = 0, arch = 0, protocol = 0;  // how often each key came
    for (const auto& pair : split(path.substr(q + 1), '&')) {
        auto eq = pair.find('=');
        if (eq == std::string::npos) return false;
        const std::string_view key = std::string_view(pair).substr(0, eq);
        const std::string_view value = std::string_view(pair).substr(eq + 1);
        if (key == "build") {
            if (build++ > 0 || !validUpdateBuild(value)) return false;
        } else if (key == "arch") {
            if (arch++ > 0 || (value != "arm64" && value != "amd64")) return false;
        } else if (key == "helper_protocol") {
            if (protocol++ > 0 || !protocolNumber(value)) return false;
        } else {
            return false;
        }
    }
    return build == 1 && arch == 1 && protocol == 1;
}

}  // namespace

bool allowedCenterAPI(std::string_view method, std::string_view path, bool pending) {
    if (pending) return method == "GET" && path == "/v1/profile";
    if (method == "GET" && startsWith(path, std::string(kUpdateCheck) + "?")) return updateCheck(path);
    for (const auto& call : kAllowed)
        if (call.method == method && matches(call.path, path)) return true;
    return false;
}

}  // namespace velor
