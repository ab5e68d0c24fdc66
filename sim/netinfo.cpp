/*
 * Works out answers from a State without changing it: IPv4 text to and from numbers, route lookup
 * by longest prefix, and the DNS resolver lists. Addresses are 32-bit values with the first part
 * in the top byte, so prefixes compare by masking. For DNS, dnsServiceIds gathers the candidates,
 * serviceDNS merges each one's entry, counts drops those not in effect, and dnsConfiguration
 * builds its lists from the rest. The route that routeTo returns points into the State, which must
 * outlive it.
 */
#include "sim/netinfo.h"

#include <algorithm>
#include <set>

namespace velor::sim {

namespace {

// Three digits at most keep std::stoi from overflowing; the callers check the range, 255 for a
// part and 32 for a prefix length.
bool digitsOnly(const std::string& s) {
    return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos;
}

// "a", "a.b", "a.b.c" or "a.b.c.d" with the missing parts zero; the number of parts given.
std::optional<std::pair<uint32_t, int>> dottedParts(const std::string& text) {
    // For "192.168.1" v grows to 0xC0A801 with parts 3, and the final shift by 8 gives 0xC0A80100.
    // An empty part, as in "1..2" or after a trailing dot, is refused.
    uint32_t v = 0;
    int parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!digitsOnly(part) || std::stoi(part) > 255 || ++parts > 4) return std::nullopt;
        v = (v << 8) | static_cast<uint32_t>(std::stoi(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return std::make_pair(v << (8 * (4 - parts)), parts);
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. maskOf(14) is
// 0xFFFC0000.
uint32_t maskOf(int bits) { return bits == 0 ? 0 : ~uint32_t(0) << (32 - bits); }

// The service DNS entry as the system merges it: what the service's own
// configuration (Setup) says wins over what it learned (State).
struct ServiceDNS {
    std::vector<std::string> servers, search, match;
    std::string domainName;
    // Set only by a State: key; counts relies on it for entries without a service or without a
    // device.
    bool hasState = false;
};

void takeEntry(ServiceDNS& into, const StoreDict& d) {
    auto items = [&](const char* name) -> const std::vector<std::string>* {
        auto it = d.find(name);
        return it == d.end() ? nullptr : &it->second.Items;
    };
    // A key that is present replaces the whole earlier list, even with an empty one; an absent key
    // leaves it alone. An empty DomainName is ignored.
    if (auto v = items("ServerAddresses")) into.servers = *v;
    if (auto v = items("SearchDomains")) into.search = *v;
    if (auto v = items("SupplementalMatchDomains")) into.match = *v;
    if (auto v = items("DomainName"); v && !v->empty()) into.domainName = v->front();
}

// Service ids with a DNS key, in service order first, then the rest by name.
std::vector<std::string> dnsServiceIds(const State& s) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& svc : s.Services) {
        bool keyed = !svc.DNSServers.empty() || s.DynamicStore.count("State:/Network/Service/" + svc.Id + "/DNS") ||
                     s.DynamicStore.count("Setup:/Network/Service/" + svc.Id + "/DNS");
        if (keyed && seen.insert(svc.Id).second) ids.push_back(svc.Id);
    }
    for (const auto& [key, _] : s.DynamicStore) {
        for (const char* prefix : {"State:/Network/Service/", "Setup:/Network/Service/"}) {
            std::string p = prefix;
            // The length test keeps the comparison and the substr below within the key.
            // "State:/Network/Service/ABC/DNS" gives "ABC"; an id holding a further slash is left
            // out.
            if (key.rfind(p, 0) != 0 || key.size() < p.size() + 4 || key.compare(key.size() - 4, 4, "/DNS") != 0) continue;
            std::string id = key.substr(p.size(), key.size() - p.size() - 4);
            if (!id.empty() && id.find('/') == std::string::npos && seen.insert(id).second) ids.push_back(id);
        }
    }
    return ids;
}

ServiceDNS serviceDNS(const State& s, const std::string& id) {
    ServiceDNS e;
    // Later steps overwrite earlier ones: the State: key, then the service's own DNSServers, then
    // the Setup: key.
    if (auto it = s.DynamicStore.find("State:/Network/Service/" + id + "/DNS"); it != s.DynamicStore.end()) {
        takeEntry(e, it->second);
        e.hasState = true;
    }
    if (const NetworkService* svc = s.service(id); svc && svc->Id == id && !svc->DNSServers.empty())
        e.servers = svc->DNSServers;
    if (auto it = s.DynamicStore.find("Setup:/Network/Service/" + id + "/DNS"); it != s.DynamicStore.end())
        takeEntry(e, it->second);
    return e;
}

bool online(const Interface* i) { return i && i->hasFlag("UP") && !i->IPv4.empty(); }

// A network service's DNS counts while the service is enabled and its device
// is up with an address; entries of no service (other programs' keys) count
// while they are in the store.
bool counts(const State& s, const std::string& id, const ServiceDNS& e) {
    const NetworkService* svc = s.service(id);
    if (!svc || svc->Id != id) return e.hasState;
    if (!svc->Enabled) return false;
    return svc->Device.empty() ? e.hasState : online(s.interface(svc->Device));
}

const std::string* primaryServiceId(const State& s) {
    auto it = s.DynamicStore.find("State:/Network/Global/IPv4");
    if (it == s.DynamicStore.end()) return nullptr;
    auto p = it->second.find("PrimaryService");
    if (p == it->second.end() || p->second.Items.empty()) return nullptr;
    return &p->second.Items.front();
}

}  // namespace

std::optional<uint32_t> parseIPv4(const std::string& text) {
    auto p = dottedParts(text);
    if (!p || p->second != 4) return std::nullopt;
    return p->first;
}

std::string formatIPv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
           std::to_string(a & 255);
}

std::optional<Prefix> routePrefix(const std::string& destination) {
    if (destination == "default") return Prefix{0, 0};
    auto slash = destination.find('/');
    auto parts = dottedParts(destination.substr(0, slash));
    if (!parts) return std::nullopt;
    // Without "/n" each part given stands for 8 bits: "127" is /8 and "192.168.1" is /24.
    int bits = parts->second == 4 ? 32 : parts->second * 8;
    if (slash != std::string::npos) {
        std::string b = destination.substr(slash + 1);
        if (!digitsOnly(b) || std::stoi(b) > 32) return std::nullopt;
        bits = std::stoi(b);
    }
    return Prefix{parts->first & maskOf(bits), bits};
}

const Route* routeTo(const State& s, uint32_t address) {
    const Route* best = nullptr;
    // Starting at -1 lets a default route with 0 bits match. Of two equal prefixes the first in
    // the table stays, because a later one must be longer to win.
    int bestBits = -1;
    for (const auto& r : s.Routes) {
        if (r.Flags.find('I') != std::string::npos) continue;
        auto p = routePrefix(r.Destination);
        if (!p || (address & maskOf(p->bits)) != p->network || p->bits <= bestBits) continue;
        best = &r;
        bestBits = p->bits;
    }
    return best;
}

int interfaceIndex(const State& s, const std::string& name) {
    for (size_t i = 0; i < s.Interfaces.size(); ++i)
        if (s.Interfaces[i].Name == name) return static_cast<int>(i) + 1;
    return 0;
}

DNSConfiguration dnsConfiguration(const State& s) {
    struct Counted {
        std::string id;
        ServiceDNS dns;
    };
    // Must not change once filled, since primary below points into it.
    std::vector<Counted> entries;
    for (const auto& id : dnsServiceIds(s)) {
        ServiceDNS e = serviceDNS(s, id);
        if (counts(s, id, e)) entries.push_back({id, std::move(e)});
    }
    // Empty for an id that belongs to no service, which keeps such an entry out of the scoped list
    // and out of the fallback choice of primary.
    auto deviceOf = [&](const std::string& id) -> std::string {
        const NetworkService* svc = s.service(id);
        return svc && svc->Id == id ? svc->Device : std::string();
    };

    DNSConfiguration c;
    // An entry that claims the empty domain answers every name, ahead of the primary service.
    for (const auto& e : entries) {
        if (e.dns.servers.empty() || std::find(e.dns.match.begin(), e.dns.match.end(), "") == e.dns.match.end()) continue;
        c.resolvers.push_back({{}, "", e.dns.servers, "", {}, "Supplemental, Request A records", 0, 0});
    }
    const Counted* primary = nullptr;
    // The store's PrimaryService wins when its entry counts and has servers; otherwise the first
    // entry in order with a device and servers is taken.
    if (const std::string* id = primaryServiceId(s)) {
        for (const auto& e : entries)
            if (e.id == *id && !e.dns.servers.empty()) primary = &e;
    }
    for (const auto& e : entries) {
        if (primary) break;
        if (!deviceOf(e.id).empty() && !e.dns.servers.empty()) primary = &e;
    }
    if (primary) {
        c.resolvers.push_back({primary->dns.search, primary->dns.domainName, primary->dns.servers, deviceOf(primary->id), {},
                               "Request A records", 0, 0});
    }
    // One counter runs across the entries: two entries with two domains each get 102400 to 102403.
    int order = 102400;
    for (const auto& e : entries) {
        if (e.dns.servers.empty()) continue;
        for (const auto& d : e.dns.match) {
            if (d.empty()) continue;
            c.resolvers.push_back({{}, d, e.dns.servers, "", {}, "Supplemental, Request A records", order++, 0});
        }
    }
    // The six mDNS domains get 300000, 300200 and so on up to 301000.
    order = 300000;
    for (const char* d : {"local", "254.169.in-addr.arpa", "8.e.f.ip6.arpa", "9.e.f.ip6.arpa", "a.e.f.ip6.arpa",
                          "b.e.f.ip6.arpa"}) {
        c.resolvers.push_back({{}, d, {}, "", {"mdns"}, "Request A records", order, 5});
        order += 200;
    }
    // The primary service is listed here too when it has a device, so it can appear in both lists.
    for (const auto& e : entries) {
        std::string device = deviceOf(e.id);
        if (device.empty() || e.dns.servers.empty()) continue;
        c.scoped.push_back({e.dns.search, e.dns.domainName, e.dns.servers, device, {}, "Scoped, Request A records", 0, 0});
    }
    return c;
}

}  // namespace velor::sim
