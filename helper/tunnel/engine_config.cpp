/*
 * Builds the JSON document the engine runs from, as one text. engineConfig() takes a snapshot of
 * the configuration, turns the channel list into outbounds, tags, check entries and check rules,
 * and hands these to the builders of the top-level blocks. The blocks refer to one another by tag
 * ("net", "direct", "uplink", "remote", ch0, check-ch0), so a tag changed in one place must change
 * in the others. With protection on, applyStrictEnginePolicy() then replaces the dns and route
 * blocks. engineLoopbackPorts() goes the other way and reads the local ports back out of a
 * document.
 */
#include "helper/tunnel/engine_config.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "helper/app.h"
#include "buildinfo/settings.h"
#include "platform/platform.h"
#include "helper/tunnel/foreign_vpn.h"

namespace velor {

using nlohmann::json;

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int kProbeServerPort = 40480;  // the probe server on the node's own loopback
constexpr const char* kProbeTarget = "203.0.113.1/32";
constexpr const char* kRemoteDNS = "1.1.1.1";
constexpr const char* kLocalUser = "velor";
constexpr const char* kStrictTun = "utun243";

json textList(const std::vector<std::string>& items) {
    // Starts as an array because a default json is null: an empty list has to come out as []
    // rather than null.
    json list = json::array();
    for (const auto& s : items) list.push_back(s);
    return list;
}

template <std::size_t N>
json textList(const std::array<std::string_view, N>& items) {
    json list = json::array();
    for (auto s : items) list.push_back(std::string(s));
    return list;
}

json localUsers(const std::string& secret) {
    json user = json::object();
    user["username"] = kLocalUser;
    user["password"] = secret;
    json users = json::array();
    users.push_back(std::move(user));
    return users;
}

json mixedInbound(const std::string& tag, int64_t port, const std::string& secret) {
    json in = json::object();
    in["type"] = "mixed";
    in["tag"] = tag;
    in["listen"] = kLoopback;
    in["listen_port"] = port;
    in["users"] = localUsers(secret);
    return in;
}

json udpServer(const std::string& tag, const std::string& address) {
    json s = json::object();
    s["type"] = "udp";
    s["tag"] = tag;
    s["server"] = address;
    return s;
}

json remoteServer() {
    json s = udpServer("remote", kRemoteDNS);
    // Queries to this server travel through the selected channel, not straight from the Mac.
    s["detour"] = "net";
    return s;
}

// Probes to 203.0.113.1 are answered by the probe server on the node's loopback.
json probeRule() {
    json r = json::object();
    r["ip_cidr"] = json::array({kProbeTarget});
    r["action"] = "route";
    r["outbound"] = "net";
    r["override_address"] = kLoopback;
    r["override_port"] = kProbeServerPort;
    return r;
}

json sniffRule() {
    json r = json::object();
    r["action"] = "sniff";
    return r;
}

json hijackDNSRule() {
    json r = json::object();
    r["protocol"] = "dns";
    r["action"] = "hijack-dns";
    return r;
}

json outboundRule(const char* key, json value, const char* outbound) {
    json r = json::object();
    r[key] = std::move(value);
    r["outbound"] = outbound;
    return r;
}

json remoteRuleSet(const std::string& tag, std::string_view url) {
    json s = json::object();
    s["tag"] = tag;
    s["type"] = "remote";
    s["format"] = "binary";
    s["download_detour"] = "net";
    s["update_interval"] = "1d";
    s["url"] = std::string(url);
    return s;
}

std::string joinFolder(std::string_view folder, const char* name) { return std::string(folder) + "/" + name; }

// An unset reader gives an empty value instead of throwing std::bad_function_call, so env may be
// filled in part.
template <class F>
auto reading(const F& f) -> decltype(f()) {
    return f ? f() : decltype(f()){};
}

}  // namespace

// The position in the configured list is the tag: the outbounds, the selector's list and its
// default rely on it, so the channel at index 2 is ch2 in each of them.
std::string channelTag(int i) { return "ch" + std::to_string(i); }

// Translates one configured channel into an engine outbound. The common fields come first, then
// those of its type; an empty uplink leaves the interface choice to the engine.
Result<json> channelOutbound(const Channel& c, const std::string& tag, const std::string& uplink) {
    json o = json::object();
    o["tag"] = tag;
    o["server"] = c.Server;
    o["server_port"] = c.Port;

    // Both kinds are VLESS over TLS; reality adds its key block and the flow, which a plain tls
    // channel does not get.
    if (c.Type == "tls" || c.Type == "reality") {
        o["type"] = "vless";
        o["uuid"] = c.UUID;
        json utls = json::object();
        utls["enabled"] = true;
        utls["fingerprint"] = "chrome";
        json tls = json::object();
        tls["enabled"] = true;
        tls["server_name"] = c.SNI;
        tls["utls"] = std::move(utls);
        if (c.Type == "reality") {
            o["flow"] = c.Flow;
            json reality = json::object();
            reality["enabled"] = true;
            reality["public_key"] = c.PublicKey;
            reality["short_id"] = c.ShortID;
            tls["reality"] = std::move(reality);
        }
        o["tls"] = std::move(tls);
    } else if (c.Type == "quic") {
        o["type"] = "hysteria2";
        o["password"] = c.Password;
        json tls = json::object();
        tls["enabled"] = true;
        tls["server_name"] = c.SNI;
        if (!c.Certificate.empty()) tls["certificate"] = json::array({c.Certificate});
        o["tls"] = std::move(tls);
        if (!c.ServerPorts.empty()) {
            // Port hopping replaces the single port. The engine reads every
            // entry as a range, so a lone port p is the range p:p; an empty
            // interval is left out, so that the engine's default applies
            // (the engine refuses an empty duration).
            json ports = json::array();
            // "443" becomes "443:443", while "20000:30000" is kept as it is.
            for (const auto& p : c.ServerPorts) ports.push_back(p.find(':') == std::string::npos ? p + ":" + p : p);
            o["server_ports"] = std::move(ports);
            if (!c.HopInterval.empty()) o["hop_interval"] = c.HopInterval;
            o.erase("server_port");
        }
        if (!c.ObfsPassword.empty()) {
            json obfs = json::object();
            // An empty Transport selects salamander; another value is passed on as the type.
            std::string kind = c.Transport.empty() ? "salamander" : c.Transport;
            obfs["type"] = kind;
            obfs["password"] = c.ObfsPassword;
            // The size bounds are written for gecko alone and left out for other kinds.
            if (kind == "gecko") {
                obfs["min_packet_size"] = c.GeckoMin;
                obfs["max_packet_size"] = c.GeckoMax;
            }
            o["obfs"] = std::move(obfs);
        }
    } else {
        return fail("неизвестный тип канала: " + c.Type);
    }

    // Ties the channel's own connection to the given interface, so it does not fall into the tun
    // it serves.
    if (!uplink.empty()) o["bind_interface"] = uplink;
    return o;
}

namespace {

// What the channel list gives the document, in list order: the outbound of each
// channel and its tag, and beside it the channel's check entry and check rule.
struct channelEntries {
    json outbounds = json::array();
    json tags = json::array();
    json checkInbounds = json::array();
    json checkRules = json::array();
};

// What reaches a channel's check entry leaves through that channel for the
// probe server on the node's loopback.
json checkRule(const std::string& checkTag, const std::string& tag) {
    json rule = json::object();
    rule["inbound"] = json::array({checkTag});
    rule["action"] = "route";
    rule["outbound"] = tag;
    rule["override_address"] = kLoopback;
    rule["override_port"] = kProbeServerPort;
    return rule;
}

// Any channel of an unknown type ends the build with its error.
Result<channelEntries> channelEntriesOf(const std::vector<Channel>& channels, const std::string& uplink,
                                        const std::string& secret) {
    channelEntries entries;
    // One index drives the whole set: for i = 2 the outbound is ch2, its check entry is check-ch2
    // on checkPortBase + 2, and its rule joins the two.
    for (size_t i = 0; i < channels.size(); ++i) {
        std::string tag = channelTag(static_cast<int>(i));
        auto out = channelOutbound(channels[i], tag, uplink);
        // No channel is skipped: active and the tags count positions in the full list.
        if (!out) return fail(out.error());
        entries.outbounds.push_back(std::move(*out));
        entries.tags.push_back(tag);

        std::string checkTag = "check-" + tag;
        entries.checkInbounds.push_back(mixedInbound(checkTag, checkPortBase + static_cast<int64_t>(i), secret));
        entries.checkRules.push_back(checkRule(checkTag, tag));
    }
    return entries;
}

// A corporate resolver answers for some domains at some server; a reading
// without either would give a rule that names nothing or no server to ask.
std::vector<resolver> corporateResolvers(std::vector<resolver> found) {
    std::vector<resolver> corporate;
    for (auto& r : found) {
        if (!r.Domains.empty() && !r.Nameservers.empty()) corporate.push_back(std::move(r));
    }
    return corporate;
}

json logBlock() {
    json log = json::object();
    log["level"] = "info";
    log["timestamp"] = false;
    return log;
}

// Names go to 1.1.1.1 through the tunnel, except the Russian domains (to the
// network's own resolver) and each corporate resolver's domains (to it).
json dnsBlock(const std::vector<std::string>& directList, const std::vector<std::string>& primary,
              const std::vector<resolver>& corporate) {
    json servers = json::array();
    servers.push_back(remoteServer());
    std::string directServer = !directList.empty() ? directList.front()
                               : !primary.empty() ? primary.front()
                                                  : std::string(kRemoteDNS);
    servers.push_back(udpServer("direct", directServer));
    json rules = json::array();
    json geosite = json::object();
    geosite["rule_set"] = json::array({"geosite-ru"});
    geosite["server"] = "direct";
    // Rules are tried in order, so a name in both geosite-ru and a corporate domain goes to
    // "direct".
    rules.push_back(std::move(geosite));
    for (size_t k = 0; k < corporate.size(); ++k) {
        std::string tag = "corp" + std::to_string(k);
        // Just the first nameserver is used; front() is valid because corporateResolvers() dropped
        // readings with no server.
        servers.push_back(udpServer(tag, corporate[k].Nameservers.front()));
        json rule = json::object();
        rule["domain_suffix"] = textList(corporate[k].Domains);
        rule["server"] = tag;
        rules.push_back(std::move(rule));
    }
    json dns = json::object();
    dns["servers"] = std::move(servers);
    dns["rules"] = std::move(rules);
    dns["final"] = "remote";
    dns["strategy"] = "ipv4_only";
    return dns;
}

// The tun that carries the Mac's traffic, the local entry of the user helper,
// then the check entries.
json inboundsBlock(int64_t enginePort, const std::string& secret, const json& checkInbounds) {
    json tun = json::object();
    tun["type"] = "tun";
    tun["tag"] = "tun";
    tun["address"] = json::array({"172.19.5.1/30"});
    tun["mtu"] = 1400;
    tun["auto_route"] = true;
    tun["strict_route"] = false;
    tun["stack"] = "gvisor";
    // Private, link-local and carrier-grade ranges are kept out of the tun's routes, so local
    // devices stay reachable.
    tun["route_exclude_address"] =
        json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"});
    json inbounds = json::array();
    // The tun has to stay first: applyStrictEnginePolicy() changes inbounds[0] and takes it for
    // the tun.
    inbounds.push_back(std::move(tun));
    inbounds.push_back(mixedInbound("in", enginePort, secret));
    for (const auto& in : checkInbounds) inbounds.push_back(in);
    return inbounds;
}

// The channels, then the selector "net" over them that starts on the active
// one, "direct", and "uplink" bound to the uplink when there is one.
json outboundsBlock(const channelEntries& entries, int active, const std::string& uplink) {
    json outbounds = entries.outbounds;
    json selector = json::object();
    selector["type"] = "selector";
    selector["tag"] = "net";
    selector["outbounds"] = entries.tags;
    selector["default"] = channelTag(active);
    // On a switch, connections running over the old channel are closed instead of lingering there.
    selector["interrupt_exist_connections"] = true;
    outbounds.push_back(std::move(selector));
    json direct = json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";
    outbounds.push_back(std::move(direct));
    json up = json::object();
    up["type"] = "direct";
    up["tag"] = "uplink";
    // With no known uplink this outbound acts like "direct", but the tag still exists, since route
    // rules name it.
    if (!uplink.empty()) up["bind_interface"] = uplink;
    outbounds.push_back(std::move(up));
    return outbounds;
}

// The check and probe rules first; then what stays off the tunnel: private
// addresses, other VPN clients, the corporate domains, mail ports, SIP and
// the Russian addresses and domains.
json routeRules(const json& checkRules, const std::vector<resolver>& corporate) {
    // The first matching rule decides, so the check rules lead: a check connection must leave by
    // its own channel before a later rule can claim it.
    json rules = checkRules;
    rules.push_back(probeRule());
    // Sniffing comes before the DNS rule, because the protocol is unknown until the engine has
    // looked at the data.
    rules.push_back(sniffRule());
    rules.push_back(hijackDNSRule());
    rules.push_back(outboundRule("ip_is_private", true, "direct"));
    rules.push_back(outboundRule("rule_set", json::array({"foreign-vpn"}), "uplink"));
    std::vector<std::string> suffixes;
    for (const auto& r : corporate) suffixes.insert(suffixes.end(), r.Domains.begin(), r.Domains.end());
    // Left out when there are no corporate domains: a rule with an empty list would carry no
    // condition.
    if (!suffixes.empty()) rules.push_back(outboundRule("domain_suffix", textList(suffixes), "direct"));
    rules.push_back(outboundRule("port", json::array({24, 25, 387, 465, 587, 2525}), "uplink"));
    // Built by hand as it needs two conditions together, UDP and port 5060; outboundRule() carries
    // one.
    json sip = json::object();
    sip["network"] = "udp";
    sip["port"] = json::array({5060});
    sip["outbound"] = "uplink";
    rules.push_back(std::move(sip));
    rules.push_back(outboundRule("rule_set", json::array({"geoip-ru", "geosite-ru"}), "uplink"));
    return rules;
}

// The rule sets (the service's foreign-vpn.json, the two published ones) and
// the rules; what no rule takes goes through "net".
json routeBlock(const json& checkRules, const std::vector<resolver>& corporate) {
    json local = json::object();
    local["tag"] = "foreign-vpn";
    local["type"] = "local";
    local["format"] = "source";
    local["path"] = platform::hostPath(joinFolder(serviceStateFolder, "foreign-vpn.json"));
    json route = json::object();
    // The tags given here are the ones that dnsBlock() and routeRules() name; the engine refuses a
    // rule that names an undeclared set.
    route["rule_set"] = json::array({std::move(local), remoteRuleSet("geoip-ru", build::geoipRuleSetURL),
                                     remoteRuleSet("geosite-ru", build::geositeRuleSetURL)});
    route["rules"] = routeRules(checkRules, corporate);
    route["final"] = "net";
    // A channel's server name has to be resolved outside the tunnel, as the tunnel needs that
    // address before it can carry anything.
    route["default_domain_resolver"] = "direct";
    route["auto_detect_interface"] = true;
    return route;
}

// The engine's cache file and its local API, which the secret guards.
json experimentalBlock(int64_t trafficPort, const std::string& secret) {
    json cache = json::object();
    cache["enabled"] = true;
    cache["path"] = platform::hostPath(joinFolder(serviceStateFolder, "cache.db"));
    json api = json::object();
    api["external_controller"] = std::string(kLoopback) + ":" + std::to_string(trafficPort);
    api["secret"] = secret;
    json experimental = json::object();
    experimental["cache_file"] = std::move(cache);
    experimental["clash_api"] = std::move(api);
    return experimental;
}

}  // namespace

Result<std::string> engineConfig(const App& app, int active, const std::string& secret, const engineEnvironment& env) {
    std::shared_ptr<const Config> cfg;
    {
        // The lock covers the copy of the pointer alone; the build then works on that snapshot,
        // which stays alive even if app.cfg is replaced meanwhile.
        std::shared_lock lk(app.cfgMu);
        cfg = app.cfg;
    }
    const std::vector<Channel>& channels = cfg->Channels;
    if (active < 0 || static_cast<size_t>(active) >= channels.size()) return fail("канал не найден");

    // The configured interface wins, and the system is asked just when it is empty. The result may
    // still be empty, in which case nothing is bound.
    const std::string uplink = cfg->Interface.empty() ? reading(env.physicalInterface) : cfg->Interface;
    auto entries = channelEntriesOf(channels, uplink, secret);
    if (!entries) return fail(entries.error());

    auto [primary, found] = reading(env.systemResolvers);
    const std::vector<std::string> directList = reading(env.networkResolvers);
    const std::vector<resolver> corporate = corporateResolvers(std::move(found));

    // The service's copy only ever keeps the paths it already lists; the
    // patterns come back in whatever state the file was left.
    if (auto st = saveVPNClients(app.stateDir, learnedVPNClients(app.stateDir)); !st) return fail(st.error());

    json doc = json::object();
    doc["log"] = logBlock();
    doc["dns"] = dnsBlock(directList, primary, corporate);
    doc["inbounds"] = inboundsBlock(cfg->EnginePort, secret, entries->checkInbounds);
    doc["outbounds"] = outboundsBlock(*entries, active, uplink);
    doc["route"] = routeBlock(entries->checkRules, corporate);
    doc["experimental"] = experimentalBlock(cfg->TrafficPort, secret);

    // Runs last, on the finished document, since it overwrites blocks built above. The check rules
    // are passed separately because the route block that held them is discarded.
    if (reading(env.protection).enabled) applyStrictEnginePolicy(doc, entries->checkRules);

    try {
        return doc.dump(2);
    } catch (const json::exception& e) {
        // Only text that is not UTF-8 gets here; the engine could not read it either.
        return fail(std::string("session.json: ") + e.what());
    }
}

std::vector<int> engineLoopbackPorts(const json& doc, int entry) {
    // The entry leads the list, as waitEnginePorts() dials the first port and merely checks the
    // rest. The API port comes next, then the inbounds in document order.
    std::vector<int> ports{entry};
    auto add = [&ports](int64_t port) {
        // The search drops repeats: an inbound listening on entry itself adds nothing, and 0 or
        // 70000 is refused before the cast to int.
        if (port > 0 && port <= 65535 && std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(static_cast<int>(port));
    };
    // A malformed document still gives the entry port; the type tests further down skip a bad part
    // in the same way instead of throwing.
    if (!doc.is_object()) return ports;
    if (auto ex = doc.find("experimental"); ex != doc.end() && ex->is_object()) {
        if (auto api = ex->find("clash_api"); api != ex->end() && api->is_object()) {
            // "127.0.0.1:<port>"
            auto at = api->find("external_controller");
            const std::string prefix = std::string(kLoopback) + ":";
            if (at != api->end() && at->is_string() && at->get_ref<const std::string&>().rfind(prefix, 0) == 0) {
                std::string_view digits = std::string_view(at->get_ref<const std::string&>()).substr(prefix.size());
                int port = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
                if (ec == std::errc() && end == digits.data() + digits.size()) add(port);
            }
        }
    }
    if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array()) {
        for (const auto& inbound : *in) {
            if (!inbound.is_object()) continue;
            auto listen = inbound.find("listen"), port = inbound.find("listen_port");
            // The tun has no listen address and drops out here.
            if (listen == inbound.end() || port == inbound.end() || !port->is_number_integer()) continue;
            if (*listen == kLoopback) add(port->get<int64_t>());
        }
    }
    return ports;
}

// Narrows a finished document so that traffic leaves by the tunnel except to the protected local
// ranges. It edits doc in place and leaves the outbounds as they are; the rules for mail, SIP,
// corporate and Russian destinations go with the old route block.
void applyStrictEnginePolicy(json& doc, const json& checkRules) {
    if (!doc.is_object()) return;

    if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array() && !in->empty() && (*in)[0].is_object()) {
        json& tun = (*in)[0];
        // A fixed name instead of one the engine picks; the excluded ranges below are replaced,
        // not extended.
        tun["interface_name"] = kStrictTun;
        tun["route_exclude_address"] = textList(protectedLAN);
    }

    // One server, reached through the tunnel, is all that remains, so no name is asked of a local
    // or corporate resolver.
    json dns = json::object();
    dns["servers"] = json::array({remoteServer()});
    dns["final"] = "remote";
    dns["strategy"] = "ipv4_only";
    doc["dns"] = std::move(dns);

    json rules = checkRules.is_array() ? checkRules : json::array();
    rules.push_back(probeRule());
    rules.push_back(sniffRule());
    rules.push_back(hijackDNSRule());
    rules.push_back(outboundRule("ip_cidr", textList(protectedLAN), "direct"));
    json route = json::object();
    route["rules"] = std::move(rules);
    route["final"] = "net";
    // Has to be "remote": the "direct" server no longer exists in this dns block.
    route["default_domain_resolver"] = "remote";
    route["auto_detect_interface"] = true;
    doc["route"] = std::move(route);
}

}  // namespace velor
