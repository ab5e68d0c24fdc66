/*
 * Handles the text side of the redirection; nothing here runs scutil or keeps state. The output of
 * list and show is parsed into keys and entries, the checks drop values that are not of their
 * form, and what passes is laid out as the lines of a script. The parsers take text as it comes,
 * so the checks have to stand between them and setKeyScript().
 */
#include "helper/tunnel/dns_script.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace velor {
namespace {

bool alnum(unsigned char c) { return std::isalnum(c) != 0; }

std::string joinBlank(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

}  // namespace

std::string setKeyScript(const std::string& key, const DNSEntry& entry, bool claim) {
    std::string s = "d.init\n";
    s += "d.add ServerAddresses * " + joinBlank(entry.servers) + "\n";
    // With claim the match list is the single empty domain "", which fits all names, and
    // entry.domains is ignored.
    s += "d.add SupplementalMatchDomains * " + (claim ? std::string("\"\"") : joinBlank(entry.domains)) + "\n";
    s += "set " + key + "\n";
    return s;
}

std::vector<std::string> parseDNSKeys(std::string_view listOutput) {
    std::vector<std::string> keys;
    for (const auto& line : split(listOutput, '\n')) {
        // A line such as "subKey [0] = State:/Network/Service/A/DNS" gives what follows "= ";
        // lines without it are skipped.
        size_t at = line.find("= ");
        if (at == std::string::npos) continue;
        std::string key = trimSpace(std::string_view(line).substr(at + 2));
        if (!key.empty()) keys.push_back(std::move(key));
    }
    return keys;
}

DNSEntry parseDNSEntry(std::string_view text) {
    DNSEntry e;
    std::vector<std::string>* into = nullptr;
    for (const auto& raw : split(text, '\n')) {
        std::string line = trimSpace(raw);
        if (startsWith(line, "ServerAddresses")) {
            into = &e.servers;
        } else if (startsWith(line, "SearchDomains") || startsWith(line, "SupplementalMatchDomains")) {
            into = &e.domains;
        } else if (line == "}") {
            into = nullptr;
        } else if (into) {
            size_t at = line.find(" : ");
            if (at == std::string::npos) continue;
            std::string value = trimSpace(std::string_view(line).substr(at + 3));
            if (!value.empty()) into->push_back(std::move(value));
        }
    }
    return e;
}

// Setup:/Network/Service/A/DNS becomes State:/Network/Service/velor-via-setup-A/DNS. The lowered
// prefix in the name stops the State and Setup keys of one service from sharing a mirror.
std::string mirrorKey(std::string_view source) {
    constexpr std::string_view mid = ":/Network/Service/";
    size_t at = source.find(mid);
    std::string_view prefix = at == std::string_view::npos ? source : source.substr(0, at);
    std::string_view rest = at == std::string_view::npos ? std::string_view() : source.substr(at + mid.size());
    if (endsWith(rest, "/DNS")) rest.remove_suffix(4);
    return "State:/Network/Service/velor-via-" + lower(prefix) + "-" + std::string(rest) + "/DNS";
}

std::string describeDNS(const std::map<std::string, std::string>& wanted) {
    std::vector<std::string> names;
    for (const auto& [key, script] : wanted) {
        std::string_view n = key;
        if (startsWith(n, "State:/Network/Service/")) n.remove_prefix(23);
        if (endsWith(n, "/DNS")) n.remove_suffix(4);
        names.emplace_back(n);
    }
    // The map's order is not enough: '-' sorts before '/', so a velor-via- key precedes velor/DNS,
    // yet velor comes first once the suffix is cut.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

bool validServerAddress(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    std::string s(text);
    unsigned char raw[16];
    if (inet_pton(AF_INET, s.c_str(), raw) == 1) return true;
    // The zone is checked by itself and cut off before parsing: fe80::1%en0 is read as fe80::1. An
    // IPv4 address with a zone still fails, since what is left is read as IPv6.
    size_t pct = s.find('%');
    if (pct != std::string::npos) {
        std::string_view zone = std::string_view(s).substr(pct + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), alnum)) return false;
        s.resize(pct);
    }
    return inet_pton(AF_INET6, s.c_str(), raw) == 1;
}

bool validDomainName(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    for (const auto& label : split(text, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

bool validServiceKey(std::string_view key) {
    std::string_view rest;
    if (startsWith(key, "State:/Network/Service/")) rest = key.substr(23);
    else if (startsWith(key, "Setup:/Network/Service/")) rest = key.substr(23);
    else return false;
    if (!endsWith(rest, "/DNS")) return false;
    rest.remove_suffix(4);
    if (rest.empty() || rest.size() > 128 || !alnum(static_cast<unsigned char>(rest.front()))) return false;
    // '/' is not among the accepted characters, so the id is a single path component.
    return std::all_of(rest.begin(), rest.end(),
                       [](unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool removableOwnKey(std::string_view key) {
    if (!startsWith(key, kOwnKeyPrefix)) return false;
    // Blanks and newlines fail here, so a key from the store cannot start a second command.
    return std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '/';
    });
}

// May return empty lists, which foreignDNS() tests for afterwards. Order and spelling of what
// passes are kept.
DNSEntry checkedEntry(const DNSEntry& entry) {
    DNSEntry out;
    for (const auto& s : entry.servers)
        if (validServerAddress(s)) out.servers.push_back(s);
    for (const auto& d : entry.domains)
        if (validDomainName(d)) out.domains.push_back(d);
    return out;
}

}  // namespace velor
