#include "helper/tunnel/engine_config.h"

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

template <class F>
auto reading(const F& f) -> decltype(f()) {
    return f ? f() : decltype(f()){};
}

}  // namespace

std::string channelTag(int i) { return "ch" + std::to_string(i); }

Result<json> channelOutbound(const Channel& c, const std::string& tag, const std::string& uplink) {
    json o = json::object();
    o["tag"] = tag;
    o["server"] = c.Server;
    o["server_port"] = c.Port;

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
            for (const auto& p : c.ServerPorts) ports.push_back(p.find(':') == std::string::npos ? p + ":" + p : p);
            o["server_ports"] = std::move(ports);
            if (!c.HopInterval.empty()) o["hop_interval"] = c.HopInterval;
            o.erase("server_port");
        }
        if (!c.ObfsPassword.empty()) {
            json obfs = json::object();
            std::string kind = c.Transport.empty() ? "salamander" : c.Transport;
            obfs["type"] = kind;
            obfs["password"] = c.ObfsPassword;
            if (kind == "gecko") {
                obfs["min_packet_size"] = c.GeckoMin;
                obfs["max_packet_size"] = c.GeckoMax;
            }
            o["obfs"] = std::move(obfs);
        }
    } else {
        return fail("неизвестный тип канала: " + c.Type);
    }

    if (!uplink.empty()) o["bind_interface"] = uplink;
    return o;
}

Result<std::string> engineConfig(App& app, int active, const engineEnvironment& env) {
    std::shared_ptr<const Config> cfg;
    {
        std::shared_lock lk(app.cfgMu);
        cfg = app.cfg;
    }
    const std::vector<Channel>& channels = cfg->Channels;
    if (active < 0 || static_cast<size_t>(active) >= channels.size()) return fail("канал не найден");
    const std::string secret = app.engineSecret;

    std::string uplink = cfg->Interface.empty() ? reading(env.physicalInterface) : cfg->Interface;

    json channelOutbounds = json::array();
    json checkInbounds = json::array();
    json checkRules = json::array();
    json channelTags = json::array();
    for (size_t i = 0; i < channels.size(); ++i) {
        std::string tag = channelTag(static_cast<int>(i));
        auto out = channelOutbound(channels[i], tag, uplink);
        if (!out) return fail(out.error());
        channelOutbounds.push_back(std::move(*out));
        channelTags.push_back(tag);

        std::string checkTag = "check-" + tag;
        checkInbounds.push_back(mixedInbound(checkTag, checkPortBase + static_cast<int64_t>(i), secret));
        json rule = json::object();
        rule["inbound"] = json::array({checkTag});
        rule["action"] = "route";
        rule["outbound"] = tag;
        rule["override_address"] = kLoopback;
        rule["override_port"] = kProbeServerPort;
        checkRules.push_back(std::move(rule));
    }

    json outbounds = channelOutbounds;
    {
        json selector = json::object();
        selector["type"] = "selector";
        selector["tag"] = "net";
        selector["outbounds"] = channelTags;
        selector["default"] = channelTag(active);
        selector["interrupt_exist_connections"] = true;
        outbounds.push_back(std::move(selector));
        json direct = json::object();
        direct["type"] = "direct";
        direct["tag"] = "direct";
        outbounds.push_back(std::move(direct));
        json up = json::object();
        up["type"] = "direct";
        up["tag"] = "uplink";
        if (!uplink.empty()) up["bind_interface"] = uplink;
        outbounds.push_back(std::move(up));
    }

    auto [primary, found] = reading(env.systemResolvers);
    std::vector<std::string> directList = reading(env.networkResolvers);
    // A corporate resolver answers for some domains at some server; a reading
    // without either would give a rule that names nothing or no server to ask.
    std::vector<resolver> corporate;
    for (auto& r : found) {
        if (!r.Domains.empty() && !r.Nameservers.empty()) corporate.push_back(std::move(r));
    }

    // The service's copy only ever keeps the paths it already lists; the
    // patterns come back in whatever state the file was left.
    const std::string& stateDir = app.stateDir;
    if (auto st = saveVPNClients(stateDir, learnedVPNClients(stateDir)); !st) return fail(st.error());

    json dns = json::object();
    {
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
        rules.push_back(std::move(geosite));
        for (size_t k = 0; k < corporate.size(); ++k) {
            std::string tag = "corp" + std::to_string(k);
            servers.push_back(udpServer(tag, corporate[k].Nameservers.front()));
            json rule = json::object();
            rule["domain_suffix"] = textList(corporate[k].Domains);
            rule["server"] = tag;
            rules.push_back(std::move(rule));
        }
        dns["servers"] = std::move(servers);
        dns["rules"] = std::move(rules);
        dns["final"] = "remote";
        dns["strategy"] = "ipv4_only";
    }

    json rules = checkRules;
    rules.push_back(probeRule());
    rules.push_back(sniffRule());
    rules.push_back(hijackDNSRule());
    rules.push_back(outboundRule("ip_is_private", true, "direct"));
    rules.push_back(outboundRule("rule_set", json::array({"foreign-vpn"}), "uplink"));
    {
        std::vector<std::string> suffixes;
        for (const auto& r : corporate) suffixes.insert(suffixes.end(), r.Domains.begin(), r.Domains.end());
        if (!suffixes.empty()) rules.push_back(outboundRule("domain_suffix", textList(suffixes), "direct"));
    }
    rules.push_back(outboundRule("port", json::array({24, 25, 387, 465, 587, 2525}), "uplink"));
    {
        json sip = json::object();
        sip["network"] = "udp";
        sip["port"] = json::array({5060});
        sip["outbound"] = "uplink";
        rules.push_back(std::move(sip));
    }
    rules.push_back(outboundRule("rule_set", json::array({"geoip-ru", "geosite-ru"}), "uplink"));

    json doc = json::object();
    {
        json log = json::object();
        log["level"] = "info";
        log["timestamp"] = false;
        doc["log"] = std::move(log);
    }
    doc["dns"] = std::move(dns);
    {
        json tun = json::object();
        tun["type"] = "tun";
        tun["tag"] = "tun";
        tun["address"] = json::array({"172.19.5.1/30"});
        tun["mtu"] = 1400;
        tun["auto_route"] = true;
        tun["strict_route"] = false;
        tun["stack"] = "gvisor";
        tun["route_exclude_address"] =
            json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"});
        json inbounds = json::array();
        inbounds.push_back(std::move(tun));
        inbounds.push_back(mixedInbound("in", cfg->EnginePort, secret));
        for (auto& in : checkInbounds) inbounds.push_back(std::move(in));
        doc["inbounds"] = std::move(inbounds);
    }
    doc["outbounds"] = std::move(outbounds);
    {
        json local = json::object();
        local["tag"] = "foreign-vpn";
        local["type"] = "local";
        local["format"] = "source";
        local["path"] = platform::hostPath(joinFolder(serviceStateFolder, "foreign-vpn.json"));
        json route = json::object();
        route["rule_set"] = json::array({std::move(local), remoteRuleSet("geoip-ru", build::geoipRuleSetURL),
                                         remoteRuleSet("geosite-ru", build::geositeRuleSetURL)});
        route["rules"] = std::move(rules);
        route["final"] = "net";
        route["default_domain_resolver"] = "direct";
        route["auto_detect_interface"] = true;
        doc["route"] = std::move(route);
    }
    {
        json cache = json::object();
        cache["enabled"] = true;
        cache["path"] = platform::hostPath(joinFolder(serviceStateFolder, "cache.db"));
        json api = json::object();
        api["external_controller"] = std::string(kLoopback) + ":" + std::to_string(cfg->TrafficPort);
        api["secret"] = secret;
        json experimental = json::object();
        experimental["cache_file"] = std::move(cache);
        experimental["clash_api"] = std::move(api);
        doc["experimental"] = std::move(experimental);
    }

    if (reading(env.protection).enabled) applyStrictEnginePolicy(doc, checkRules);

    try {
        return doc.dump(2);
    } catch (const json::exception& e) {
        // Only text that is not UTF-8 gets here; the engine could not read it either.
        return fail(std::string("session.json: ") + e.what());
    }
}

void applyStrictEnginePolicy(json& doc, const json& checkRules) {
    if (!doc.is_object()) return;

    if (auto in = doc.find("inbounds"); in != doc.end() && in->is_array() && !in->empty() && (*in)[0].is_object()) {
        json& tun = (*in)[0];
        tun["interface_name"] = kStrictTun;
        tun["route_exclude_address"] = textList(protectedLAN);
    }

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
    route["default_domain_resolver"] = "remote";
    route["auto_detect_interface"] = true;
    doc["route"] = std::move(route);
}

}  // namespace velor
