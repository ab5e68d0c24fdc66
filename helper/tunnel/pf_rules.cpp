/*
 * Builds the packet-filter rule text that passes loopback, local networks, the given channels and,
 * when asked, the tunnel, and judges listings that tell whether such rules take effect.
 * protectionRules and closedProtectionRules end in the same fixed tail, so both block whatever no
 * earlier line passed. The remaining functions work on text handed in by the caller: ruleset,
 * interface, token and socket listings, and the saved state as JSON. Nothing here loads a rule
 * itself.
 */
#include "helper/tunnel/pf_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/text.h"
#include "helper/tunnel/center_link.h"

namespace velor {
namespace {

const char* const kFixedTail[] = {
    "block drop out quick proto { tcp udp } to any port { 53, 853 }",
    "pass quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 255.255.255.255 } no state",
    "pass quick inet6 from any to { fc00::/7, fe80::/10, ff02::/16 } no state",
    kFinalRule,
};

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// Canonical text and family of an IP literal.
Result<std::pair<std::string, std::string>> ipLiteral(const std::string& text) {
    char buf[INET6_ADDRSTRLEN] = {};
    unsigned char raw[16];
    // Printing the parsed bytes back gives one spelling per address: 2001:DB8:0:0::1 becomes
    // 2001:db8::1, so protectionRules sees equal addresses as equal text. Host names fit neither
    // parser and are refused.
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) {
        inet_ntop(AF_INET, raw, buf, sizeof buf);
        return std::pair<std::string, std::string>{"inet", buf};
    }
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) {
        inet_ntop(AF_INET6, raw, buf, sizeof buf);
        return std::pair<std::string, std::string>{"inet6", buf};
    }
    return fail("invalid IP address: " + text);
}

std::vector<std::string> nonEmptyTrimmed(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : split(text, '\n')) {
        std::string t = trimSpace(line);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::string joinWords(std::string_view line) {
    std::string out;
    for (const auto& w : splitFields(line)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

bool wholeNumber(std::string_view s) {
    // The lambda takes unsigned char because isdigit is undefined for the negative values a plain
    // char can hold.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A port as the rules write it: 1 to 65535, from decimal digits only.
std::optional<unsigned> portNumber(std::string_view s) {
    // Five digits keep v at 99999 or below, so it cannot overflow before the range check. Leading
    // zeros are dropped: 00443 becomes 443, while 0 and 65536 are refused.
    if (s.empty() || s.size() > 5 || !wholeNumber(s)) return std::nullopt;
    unsigned v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

// A range "low:high" written again from its numbers, so that nothing of the
// channel's own text reaches the rules.
Result<std::string> portRangeText(std::string_view range) {
    // A single port needs the colon too, as 443:443. The split is at the first colon, so 1:2:3
    // leaves 2:3 as the upper part, which portNumber refuses.
    size_t colon = range.find(':');
    if (colon == std::string_view::npos) return fail("неверный диапазон портов");
    auto low = portNumber(range.substr(0, colon));
    auto high = portNumber(range.substr(colon + 1));
    if (!low || !high || *low > *high) return fail("неверный диапазон портов");
    return std::to_string(*low) + ":" + std::to_string(*high);
}

// The port list of a channel's lines, sorted as texts and joined with ", ".
Result<std::string> channelPorts(const Channel& c) {
    std::vector<std::string> ports;
    for (const auto& r : c.ServerPorts) {
        auto text = portRangeText(r);
        if (!text) return text.error();
        ports.push_back(std::move(*text));
    }
    // Port counts only when the channel lists no ranges, and is then written as a bare number.
    if (ports.empty()) {
        if (c.Port < 1 || c.Port > 65535) return fail("повреждён канал центра");
        ports.push_back(std::to_string(c.Port));
    }
    // Sorting makes the text independent of the listed order, which the duplicate check in
    // protectionRules relies on. It compares characters: 10000:20000 comes before 443:443.
    std::sort(ports.begin(), ports.end());
    std::string list;
    for (const auto& p : ports) {
        if (!list.empty()) list += ", ";
        list += p;
    }
    return list;
}

}  // namespace

Result<std::string> protectionRules(const std::vector<Channel>& channels, bool allowTunnel) {
    if (channels.empty()) return fail("для защиты нужен проверенный профиль центра");
    std::vector<std::string> lines{"pass quick on lo0 all no state"};
    // Placed before the fixed tail, so traffic on the tunnel, DNS included, passes before the port
    // 53 block is reached.
    if (allowTunnel) lines.push_back(kTunnelRule);
    std::set<std::string> outLines;
    auto& validate = centerLink().validateCenterChannel;
    for (const auto& c : channels) {
        if (validate) {
            if (auto ok = validate(c); !ok) return fail(ok.error());
        }
        // Rule text is built from the parsed address and numbers only, whatever
        // the channel check let through.
        auto ip = ipLiteral(c.Server);
        if (!ip) return fail(ip.error());
        auto ports = channelPorts(c);
        if (!ports) return ports.error();
        const std::string& list = *ports;
        const auto& [family, addr] = *ip;
        std::string out = "pass out quick " + family + " proto udp to " + addr + " port { " + list + " } no state";
        // Channels with the same address and ports give the same text; only the first adds its
        // pair of lines.
        if (!outLines.insert(out).second) continue;
        lines.push_back(out);
        // Without state PF does not admit replies by itself, so the same address and ports need a
        // rule as the source.
        lines.push_back("pass in quick " + family + " proto udp from " + addr + " port { " + list + " } no state");
    }
    for (const char* l : kFixedTail) lines.push_back(l);
    return joinLines(lines);
}

std::string closedProtectionRules() {
    std::vector<std::string> lines{"pass quick on lo0 all no state"};
    for (const char* l : kFixedTail) lines.push_back(l);
    return joinLines(lines);
}

std::string withoutTunnelLine(std::string_view rules) {
    std::string out;
    size_t pos = 0;
    // Drops lines equal to kTunnelRule together with their newline and copies the rest byte for
    // byte, so a last line without a newline stays that way. A trailing blank is enough to keep a
    // line.
    while (pos < rules.size()) {
        size_t end = rules.find('\n', pos);
        bool ended = end != std::string_view::npos;
        std::string_view line = rules.substr(pos, ended ? end - pos : std::string_view::npos);
        if (line != kTunnelRule) {
            out += line;
            if (ended) out += '\n';
        }
        pos = ended ? end + 1 : rules.size();
    }
    return out;
}

Status validateProtectionHook(std::string_view mainRuleset, std::string_view anchors) {
    // Rules before the com.apple anchor are evaluated first, so a pass, quick or other anchor line
    // there fails the check. Reaching the anchor ends it; later lines are not looked at.
    for (const auto& line : nonEmptyTrimmed(mainRuleset)) {
        if (joinWords(line) == "anchor \"com.apple/*\" all") {
            for (auto name : nonEmptyTrimmed(anchors)) {
                // The list may name anchors in full or relative to com.apple.
                if (startsWith(name, "com.apple/")) name = name.substr(10);
                // PF evaluates the anchors under a wildcard in alphabetical order. A name such as
                // 000.Aaa would run before 000.Velor and is refused; 200.Other runs after it and
                // is accepted.
                if (name != kProtectionAnchorName && name < std::string(kProtectionAnchorName))
                    return fail("перед защитой есть чужие правила PF");
            }
            return {};
        }
        if (line.find("quick") != std::string::npos || startsWith(line, "anchor ") || startsWith(line, "pass "))
            return fail("существующие правила PF могут обходить защиту; их изменение требуется отдельно");
    }
    return fail("в PF нет стандартной точки подключения защиты");
}

Status validateSkippedInterfaces(std::string_view interfaces) {
    for (const auto& line : split(interfaces, '\n')) {
        if (lower(line).find("skip") == std::string::npos) continue;
        if (!startsWith(trimSpace(line), "lo0")) return fail("PF пропускает сетевой интерфейс без проверки");
    }
    return {};
}

Result<std::string> enableToken(std::string_view output) {
    static const std::regex pattern(pfTokenPattern, std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(output.begin(), output.end(), m, pattern))
        return fail("PF не вернул ссылку включения; защита требует проверки администратором");
    // Copies the digits, since the match only points into output.
    return m[1].str();
}

long kctlOwnerPID(std::string_view line) {
    for (const auto& f : splitFields(line)) {
        size_t colon = f.rfind(':');
        if (colon == std::string::npos) continue;
        // The last colon counts, so a:b:512 gives 512. Tails of more than nine digits are passed
        // over, which keeps stol within range.
        std::string_view tail = std::string_view(f).substr(colon + 1);
        if (!wholeNumber(tail) || tail.size() > 9) continue;
        return std::stol(std::string(tail));
    }
    return -1;
}

bool protectedTunnelOwned(std::string_view owners, long pid) {
    int found = 0;
    for (const auto& line : split(owners, '\n')) {
        auto f = splitFields(line);
        // Fields are counted from the end, where the unit stands third from last; the minimum of
        // four keeps that index clear of the first field.
        if (f.size() < 4 || f.front() != "kctl" || f.back() != "com.apple.net.utun_control") continue;
        if (f[f.size() - 3] != std::to_string(kProtectedControlUnit)) continue;
        // The owner is the process-id field of the line, not whichever number matches.
        if (kctlOwnerPID(line) != pid) return false;
        ++found;
    }
    // Two matching lines are refused even when both name pid.
    return found == 1;
}

std::string encodeProtectionState(const ProtectionState& s) {
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["active"] = s.active;
    j["armed"] = s.armed;
    // Empty texts are left out; decodeProtectionState reads an absent key as the default, so the
    // state comes back equal.
    if (!s.rules.empty()) j["rules"] = s.rules;
    if (!s.token.empty()) j["token"] = s.token;
    return j.dump();
}

Result<ProtectionState> decodeProtectionState(std::string_view text) {
    auto parsed = readJSON(text);
    if (!parsed || !parsed->is_object()) return fail("protection.json: invalid JSON");
    const nlohmann::json& j = *parsed;
    ProtectionState s;
    // A missing or null key keeps the default and counts as success; only a value of another type
    // fails.
    auto flag = [&](const char* key, bool& into) -> bool {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_boolean()) return false;
        into = it->get<bool>();
        return true;
    };
    auto text_ = [&](const char* key, std::string& into) -> bool {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!flag("enabled", s.enabled) || !flag("active", s.active) || !flag("armed", s.armed) ||
        !text_("rules", s.rules) || !text_("token", s.token))
        return fail("protection.json: a value of the wrong type");
    return s;
}

}  // namespace velor
