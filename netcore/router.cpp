/*
 * Decides which outbound or DNS server a connection or query gets. Both decisions walk an ordered
 * rule list through the same matching code, and rule sets feed their own rules back into it. A
 * connection may need two passes: the first stops at a sniff rule and asks for sniffing, the
 * second resumes after that rule with the facts found. The router keeps only a reference to the
 * configuration, which must outlive it.
 */
#include "netcore/router.h"

#include <algorithm>

#include "common/text.h"

namespace velor::netcore {

namespace {

bool anyOf(const std::vector<std::string>& list, const std::string& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Expects name in lower case, as domainName returns it; only the configured entries are lowered
// here.
bool domainMatch(const std::vector<std::string>& exact, const std::string& name) {
    for (const auto& d : exact)
        if (lower(d) == name) return true;
    return false;
}

// A leading dot means subdomains only: ".example.com" matches "a.example.com" but not
// "example.com". Without the dot both match, and the added "." keeps "badexample.com" out.
bool suffixMatch(const std::vector<std::string>& suffixes, const std::string& name) {
    for (auto s : suffixes) {
        s = lower(s);
        if (!s.empty() && s.front() == '.') {
            if (endsWith(name, s)) return true;
            continue;
        }
        if (name == s || endsWith(name, "." + s)) return true;
    }
    return false;
}

}  // namespace

std::string ConnMeta::domainName() const {
    std::string n = ip() ? sniffedDomain : host;
    n = lower(n);
    // A fully qualified "Example.com." has to compare equal to "example.com".
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n;
}

// One matching rule is enough. An unknown tag counts as no match, not as an error.
bool Router::setMatches(const std::string& tag, const ConnMeta& m) const {
    const RuleSet* rs = c_.ruleSet(tag);
    if (!rs) return false;
    for (const auto& r : rs->rules)
        if (matches(r, m)) return true;
    return false;
}

// Each group of conditions can only reject, so an empty group places no limit and a rule without
// conditions matches every connection. Within a group one hit is enough.
bool Router::matches(const Rule& r, const ConnMeta& m) const {
    if (!r.inbound.empty() && !anyOf(r.inbound, m.inbound)) return false;
    if (!r.network.empty() && !anyOf(r.network, m.network)) return false;
    if (!r.port.empty() && std::find(r.port.begin(), r.port.end(), m.port) == r.port.end()) return false;
    if (!r.protocol.empty() && !anyOf(r.protocol, m.protocol)) return false;
    auto ip = m.ip();
    if (!r.ipCidr.empty()) {
        // Names are not resolved for address rules; an IP literal given as a name counts as that address.
        if (!ip) return false;
        bool hit = false;
        for (const auto& c : r.ipCidr) hit = hit || c.contains(*ip);
        if (!hit) return false;
    }
    if (r.ipIsPrivate) {
        // A destination given as a name counts as not private, so a rule asking for false matches
        // it and one asking for true does not.
        bool priv = ip && isPrivate(*ip);
        if (priv != *r.ipIsPrivate) return false;
    }
    if (!r.domain.empty() || !r.domainSuffix.empty()) {
        std::string name = m.domainName();
        if (name.empty()) return false;
        // Exact names and suffixes form one group: a hit in either list will do.
        bool hit = domainMatch(r.domain, name) || suffixMatch(r.domainSuffix, name);
        if (!hit) return false;
    }
    if (!r.processPath.empty() || !r.processPathRe.empty()) {
        if (m.processPath.empty()) return false;
        bool hit = anyOf(r.processPath, m.processPath);
        // regex_search accepts a match anywhere in the path, so a pattern needs its own anchors to
        // cover all of it.
        for (const auto& re : r.processPathRe) hit = hit || std::regex_search(m.processPath, re);
        if (!hit) return false;
    }
    if (!r.ruleSet.empty()) {
        bool hit = false;
        for (const auto& t : r.ruleSet) hit = hit || setMatches(t, m);
        if (!hit) return false;
    }
    return true;
}

// Asks whether sniffing could change this rule's outcome, without checking its other conditions,
// so it may say yes for a rule that fails anyway. Rule sets are searched recursively.
bool Router::ruleNeedsSniff(const Rule& r, const ConnMeta& m) const {
    // Only what the sniffer can find matters: a name for an IP destination, or a
    // protocol (DNS is recognised on port 53 only).
    for (const auto& p : r.protocol)
        if (p != "dns" || m.port == 53) return true;
    if ((!r.domain.empty() || !r.domainSuffix.empty()) && m.ip()) return true;
    for (const auto& t : r.ruleSet)
        if (const RuleSet* rs = c_.ruleSet(t))
            for (const auto& sr : rs->rules)
                if (ruleNeedsSniff(sr, m)) return true;
    return false;
}

bool Router::sniffCouldDecide(const ConnMeta& m, size_t from) const {
    for (size_t i = from; i < c_.route.rules.size(); ++i)
        if (ruleNeedsSniff(c_.route.rules[i], m)) return true;
    return false;
}

// Returns the first matching rule that is final; sniff rules only pause the walk or are passed
// over.
Decision Router::decide(const ConnMeta& m, size_t from) const {
    const auto& rules = c_.route.rules;
    for (size_t i = from; i < rules.size(); ++i) {
        const Rule& r = rules[i];
        if (!matches(r, m)) continue;
        if (r.action == "sniff") {
            // Sniffing is requested at most once, and only if a later rule could use the result.
            // With a sniff rule at 0 and a domain rule at 1, an IP destination returns nextRule 1,
            // so the second call starts at the domain rule.
            if (!m.sniffed && sniffCouldDecide(m, i + 1)) return Decision{Decision::needSniff, "", m.host, m.port, i + 1, static_cast<int>(i)};
            continue;
        }
        if (r.action == "hijack-dns") return Decision{Decision::hijackDns, "", m.host, m.port, i + 1, static_cast<int>(i)};
        Decision d{Decision::route, r.outbound, m.host, m.port, i + 1, static_cast<int>(i)};
        if (!r.overrideAddress.empty()) d.host = r.overrideAddress;
        if (r.overridePort) d.port = *r.overridePort;
        return d;
    }
    // Without a configured final the first outbound is used, so the outbound list must not be
    // empty here.
    std::string final = c_.route.final.empty() ? c_.outbounds.front().tag : c_.route.final;
    return Decision{Decision::route, final, m.host, m.port, rules.size(), -1};
}

std::string Router::dnsServerFor(const std::string& name, const std::string& inbound) const {
    if (!c_.dns || c_.dns->servers.empty()) return {};
    // The query is posed as a UDP connection to port 53, so the DNS rules go through the same
    // matches. No process path is set, so a rule with a process condition cannot match.
    ConnMeta m;
    m.host = name;
    m.inbound = inbound;
    m.port = 53;
    m.network = "udp";
    for (const auto& r : c_.dns->rules)
        if (matches(r, m)) return r.server;
    return c_.dns->final.empty() ? c_.dns->servers.front().tag : c_.dns->final;
}

}  // namespace velor::netcore
