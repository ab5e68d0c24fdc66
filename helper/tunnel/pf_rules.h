// The text side of the packet-filter guard: the rule text it loads, the checks
// of the main ruleset it hooks into, the parsing of pfctl and netstat output,
// and protection.json. Pure functions; the controller in guard.cpp runs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

inline constexpr const char* kProtectionAnchor = "com.apple/000.Velor";
inline constexpr const char* kProtectionAnchorName = "000.Velor";
inline constexpr const char* kProtectedInterface = "utun243";
inline constexpr int kProtectedControlUnit = 244;
inline constexpr const char* kTunnelRule = "pass quick on utun243 all no state";
inline constexpr const char* kFinalRule = "block drop quick all";
// Matched ignoring case; the first group is the reference.
inline constexpr const char* pfTokenPattern = "Token\\s*:\\s*([0-9]+)";

// The rules for these channels; with allowTunnel the engine's tun passes too.
Result<std::string> protectionRules(const std::vector<Channel>& channels, bool allowTunnel);

// The fixed lines alone: loopback, no DNS outside, local networks, block the rest.
// What a guard holds when it must stay closed without knowing its channels.
std::string closedProtectionRules();

// The rules with every tunnel line taken out.
std::string withoutTunnelLine(std::string_view rules);

// Checks the main ruleset (pfctl -sr) and the com.apple anchor list
// (pfctl -a com.apple -s Anchors) before our anchor is loaded.
Status validateProtectionHook(std::string_view mainRuleset, std::string_view anchors);

// Checks pfctl -s Interfaces -v: only lo0 may be skipped.
Status validateSkippedInterfaces(std::string_view interfaces);

// The enable reference from the output of pfctl -E.
Result<std::string> enableToken(std::string_view output);

// The process id of a netstat -anv kernel-control line: the first field that
// holds ":" and ends in a whole number after its last ":"; -1 when none.
long kctlOwnerPID(std::string_view line);

// True when the snapshot holds exactly one utun control socket of unit 244 and
// its owner field names pid.
bool protectedTunnelOwned(std::string_view owners, long pid);

struct ProtectionState {
    bool enabled = false;
    bool active = false;
    bool armed = false;
    std::string rules;
    std::string token;
    bool operator==(const ProtectionState&) const = default;
};

std::string encodeProtectionState(const ProtectionState& s);
Result<ProtectionState> decodeProtectionState(std::string_view text);

}  // namespace velor
