// The scutil side of system DNS redirection: the scripts sent to the dynamic
// store, the parsing of what it prints, and the checks every value read from
// another network service passes before it goes into a script run as root.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velor {

inline constexpr const char* kRedirectKey = "State:/Network/Service/velor/DNS";
inline constexpr const char* kRedirectAddress = "203.0.113.53";
inline constexpr const char* kOwnKeyPrefix = "State:/Network/Service/velor";
inline constexpr const char* kDNSKeyPattern = "(State|Setup):/Network/Service/[^/]+/DNS";

// What another service's DNS key holds.
struct DNSEntry {
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    bool operator==(const DNSEntry&) const = default;
};

// The four lines that write one key; with claim the key answers every name.
std::string setKeyScript(const std::string& key, const DNSEntry& entry, bool claim);

// The keys in the output of a "list" command.
std::vector<std::string> parseDNSKeys(std::string_view listOutput);

// The servers and domains in the output of a "show" command.
DNSEntry parseDNSEntry(std::string_view text);

// "State:/Network/Service/velor-via-<state|setup>-<id>/DNS" for another service's key.
std::string mirrorKey(std::string_view source);

// The key names without "State:/Network/Service/" and "/DNS", sorted, joined with ",".
std::string describeDNS(const std::map<std::string, std::string>& wanted);

// Forms a value must have before it is written into a script.
bool validServerAddress(std::string_view text);  // an IPv4 or IPv6 literal (IPv6 may carry a %zone)
bool validDomainName(std::string_view text);     // a host name
bool validServiceKey(std::string_view key);      // "(State|Setup):/Network/Service/<id>/DNS"
// A key of ours that removal takes out of the store: it begins with
// kOwnKeyPrefix and holds only the characters keys are made of (letters,
// digits, "-", "_", ".", ":", "/"), so nothing else rides into the script.
// No length bound: removal follows whatever the store holds, and a key is
// written only when this accepts it.
bool removableOwnKey(std::string_view key);

// The entry with every server and domain that is not of its form left out.
DNSEntry checkedEntry(const DNSEntry& entry);

}  // namespace velor
