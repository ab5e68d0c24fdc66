// Representative configuration documents as the system writes them: the
// session document (normal and strict), the private API document and the
// archive download document, built with the keys and values the system uses.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velor::test {

using nlohmann::json;

// The defaults alone describe a complete "quic" channel, so a test sets only what it wants to
// differ.
struct TestChannel {
    std::string type = "quic";  // "quic" (hysteria2), "tls" or "reality" (vless)
    std::string server = "198.51.100.7";
    int port = 443;
    std::string credential = "node-password";  // password or uuid
    std::vector<std::string> serverPorts;      // quic port hopping
};

// Builds one channel's outbound. Any type other than "quic" gives a vless outbound, and "reality"
// adds its flow and keys on top of the plain TLS form.
inline json channelOutbound(const TestChannel& c, const std::string& tag, const std::string& uplink) {
    json o = {{"tag", tag}, {"server", c.server}, {"server_port", c.port}};
    if (c.type == "quic") {
        o["type"] = "hysteria2";
        o["password"] = c.credential;
        o["tls"] = {{"enabled", true}, {"server_name", "node.example"}};
        o["obfs"] = {{"type", "salamander"}, {"password", "obfs-secret"}};
        if (!c.serverPorts.empty()) {
            // The port ranges replace the single port set above; with both present the document
            // would be refused. The channel's port then has no effect.
            o.erase("server_port");
            o["server_ports"] = c.serverPorts;
            o["hop_interval"] = "30s";
        }
    } else {
        o["type"] = "vless";
        o["uuid"] = c.credential;
        o["tls"] = {{"enabled", true}, {"server_name", "node.example"}, {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
        if (c.type == "reality") {
            o["flow"] = "xtls-rprx-vision";
            o["tls"]["reality"] = {{"enabled", true}, {"public_key", "pk"}, {"short_id", "ab12"}};
        }
    }
    // An empty uplink leaves the key out altogether.
    if (!uplink.empty()) o["bind_interface"] = uplink;
    return o;
}

// The entry at position k becomes a DNS server tagged "corp" plus k, with a DNS rule sending its
// domains there. The domains of all entries also share one route rule to "direct".
struct Corp {
    std::vector<std::string> domains;
    std::string server;
};

struct SessionOptions {
    std::vector<TestChannel> channels{TestChannel{}};
    // Position of the selector's default in channels. It must be in range, so channels can't be
    // empty.
    int active = 0;
    int enginePort = 24080;
    int trafficPort = 24090;
    // One secret serves as the password of the local proxy inbounds and as the secret of the
    // controller.
    std::string secret = std::string(48, 'a');
    std::string uplink;
    std::string directDns = "127.0.0.53";
    std::vector<Corp> corp;
    std::string stateDir;  // holds foreign-vpn.json
    bool strict = false;
};

// Assembles the document from parts, in an order the configuration tests rely on by position. Each
// channel adds an outbound, a check inbound and a check rule, so their number shifts what follows.
// The strict form is made from the finished normal one by replacing sections.
inline json sessionDocument(const SessionOptions& s) {
    json outbounds = json::array(), checkInbounds = json::array(), checkRules = json::array(), tags = json::array();
    for (size_t i = 0; i < s.channels.size(); ++i) {
        std::string tag = "ch" + std::to_string(i);
        tags.push_back(tag);
        outbounds.push_back(channelOutbound(s.channels[i], tag, s.uplink));
        // Each channel gets its own local port for checks, counted from 24110: ch2 listens on
        // 24112.
        checkInbounds.push_back({{"type", "mixed"},
                                 {"tag", "check-" + tag},
                                 {"listen", "127.0.0.1"},
                                 {"listen_port", 24110 + static_cast<int>(i)},
                                 {"users", {{{"username", "velor"}, {"password", s.secret}}}}});
        checkRules.push_back({{"inbound", {"check-" + tag}}, {"action", "route"}, {"outbound", tag}, {"override_address", "127.0.0.1"},
                              {"override_port", 40480}});
    }
    outbounds.push_back({{"type", "selector"}, {"tag", "net"}, {"outbounds", tags}, {"default", tags[s.active]}, {"interrupt_exist_connections", true}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    json uplink = {{"type", "direct"}, {"tag", "uplink"}};
    if (!s.uplink.empty()) uplink["bind_interface"] = s.uplink;
    outbounds.push_back(uplink);

    // "remote" is asked through the selector, while "direct" has no detour.
    json dnsServers = {{{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "net"}},
                       {{"type", "udp"}, {"tag", "direct"}, {"server", s.directDns}}};
    json dnsRules = {{{"rule_set", {"geosite-ru"}}, {"server", "direct"}}};
    json corpDomains = json::array();
    for (size_t k = 0; k < s.corp.size(); ++k) {
        std::string tag = "corp" + std::to_string(k);
        dnsServers.push_back({{"type", "udp"}, {"tag", tag}, {"server", s.corp[k].server}});
        dnsRules.push_back({{"domain_suffix", s.corp[k].domains}, {"server", tag}});
        for (const auto& d : s.corp[k].domains) corpDomains.push_back(d);
    }
    json probeRule = {{"ip_cidr", {"203.0.113.1/32"}}, {"action", "route"}, {"outbound", "net"}, {"override_address", "127.0.0.1"},
                      {"override_port", 40480}};
    json rules = checkRules;
    rules.push_back(probeRule);
    // Stands before the DNS rule, because matching on a protocol needs the protocol detected
    // first.
    rules.push_back({{"action", "sniff"}});
    rules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
    rules.push_back({{"rule_set", {"foreign-vpn"}}, {"outbound", "uplink"}});
    // Left out when there are no domains, so the rules after it move down by one place only when
    // corp is set.
    if (!corpDomains.empty()) rules.push_back({{"domain_suffix", corpDomains}, {"outbound", "direct"}});
    rules.push_back({{"port", {24, 25, 387, 465, 587, 2525}}, {"outbound", "uplink"}});
    rules.push_back({{"network", "udp"}, {"port", {5060}}, {"outbound", "uplink"}});
    rules.push_back({{"rule_set", {"geoip-ru", "geosite-ru"}}, {"outbound", "uplink"}});

    json remote = {{"type", "remote"}, {"format", "binary"}, {"download_detour", "net"}, {"update_interval", "1d"}};
    // Both copies are taken before tag and URL are set, so the two sets share just the common
    // keys.
    json geoip = remote, geosite = remote;
    geoip["tag"] = "geoip-ru";
    geoip["url"] = "https://rules.invalid/geoip-ru.srs";
    geosite["tag"] = "geosite-ru";
    geosite["url"] = "https://rules.invalid/geosite-ru.srs";

    json inbounds = {{{"type", "tun"},
                      {"tag", "tun"},
                      {"address", {"172.19.5.1/30"}},
                      {"mtu", 1400},
                      {"auto_route", true},
                      {"strict_route", false},
                      {"stack", "gvisor"},
                      {"route_exclude_address", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"}}},
                     {{"type", "mixed"},
                      {"tag", "in"},
                      {"listen", "127.0.0.1"},
                      {"listen_port", s.enginePort},
                      {"users", {{{"username", "velor"}, {"password", s.secret}}}}}};
    // Added after "tun" and "in", so the check inbound of channel i is at position i + 2.
    for (const auto& c : checkInbounds) inbounds.push_back(c);

    json doc = {
        {"log", {{"level", "info"}, {"timestamp", false}}},
        {"dns", {{"servers", dnsServers}, {"rules", dnsRules}, {"final", "remote"}, {"strategy", "ipv4_only"}}},
        {"inbounds", inbounds},
        {"outbounds", outbounds},
        {"route",
         {{"rule_set",
           {{{"tag", "foreign-vpn"}, {"type", "local"}, {"format", "source"}, {"path", s.stateDir + "/foreign-vpn.json"}}, geoip, geosite}},
          {"rules", rules},
          {"final", "net"},
          {"default_domain_resolver", "direct"},
          {"auto_detect_interface", true}}},
        {"experimental",
         {{"cache_file", {{"enabled", true}, {"path", s.stateDir + "/cache.db"}}},
          {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(s.trafficPort)}, {"secret", s.secret}}}}},
    };
    // The dns and route sections are replaced whole, which drops the rule sets, the "direct" DNS
    // server and the rules that send traffic to "uplink". Inbounds and outbounds stay, apart from
    // the tun settings changed here.
    if (s.strict) {
        // One list serves twice: these prefixes are excluded from the tun routes, and the route
        // rule below sends them to "direct". Unlike the normal list, it has IPv6 prefixes.
        json lan = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10"};
        doc["inbounds"][0]["interface_name"] = "utun243";
        doc["inbounds"][0]["route_exclude_address"] = lan;
        doc["dns"] = {{"servers", {{{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "net"}}}}, {"final", "remote"}, {"strategy", "ipv4_only"}};
        // Starts again from the check rules, so checks and the probe work the same in both forms.
        json strictRules = checkRules;
        strictRules.push_back(probeRule);
        strictRules.push_back({{"action", "sniff"}});
        strictRules.push_back({{"protocol", "dns"}, {"action", "hijack-dns"}});
        strictRules.push_back({{"ip_cidr", lan}, {"outbound", "direct"}});
        // The resolver must name a server that is still in the dns section, and only "remote" is
        // left.
        doc["route"] = {{"rules", strictRules}, {"final", "net"}, {"default_domain_resolver", "remote"}, {"auto_detect_interface", true}};
    }
    return doc;
}

// The foreign-VPN rule set file the session document names.
inline std::string foreignVpnFile() {
    // Holds two rules, a number the configuration test checks. The doubled backslash gives the
    // pattern "\." for a literal dot, and dump() escapes it again for the file.
    return json{{"version", 3},
                {"rules",
                 {{{"process_path_regex", {"^/Applications/Other VPN\\.app/", "/openvpn$"}}},
                  {{"process_path", {"/usr/local/bin/othervpn"}}}}}}
        .dump(2);
}

inline json apiDocument(const TestChannel& c, int port, const std::string& secret, const std::string& uplink) {
    return {{"log", {{"level", "error"}}},
            {"inbounds", {{{"type", "socks"}, {"tag", "api"}, {"listen", "127.0.0.1"}, {"listen_port", port},
                           {"users", {{{"username", "velor"}, {"password", secret}}}}}}},
            {"outbounds", {channelOutbound(c, "center", uplink), {{"type", "block"}, {"tag", "block"}}}},
            {"route", {{"rules", {{{"inbound", {"api"}}, {"ip_cidr", {"127.0.0.1/32"}}, {"port", {40482}}, {"action", "route"}, {"outbound", "center"}}}},
                       {"final", "block"}}}};
}

// Same shape as the API document, but the one way out is the given host name on port 443. The rule
// matches a domain, so a client has to ask for the host by name.
inline json archiveDocument(const TestChannel& c, int port, const std::string& secret, const std::string& uplink, const std::string& host) {
    return {{"log", {{"level", "error"}}},
            {"inbounds", {{{"type", "socks"}, {"tag", "update"}, {"listen", "127.0.0.1"}, {"listen_port", port},
                           {"users", {{{"username", "velor"}, {"password", secret}}}}}}},
            {"outbounds", {channelOutbound(c, "personal", uplink), {{"type", "block"}, {"tag", "block"}}}},
            {"route", {{"rules", {{{"inbound", {"update"}}, {"domain", {host}}, {"port", {443}}, {"action", "route"}, {"outbound", "personal"}}}},
                       {"final", "block"}}}};
}

}  // namespace velor::test
