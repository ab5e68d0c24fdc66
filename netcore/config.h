// The engine's configuration document: the model, its reading and its checks.
// Every key the system writes is read and checked here; an unknown key, a wrong
// type or a dangling tag is a start failure, so generator faults surface at once.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/result.h"
#include "netcore/netaddr.h"

namespace velor::netcore {

struct User {
    std::string username;
    std::string password;
};

struct Inbound {
    std::string type;  // "mixed", "socks", "tun"
    std::string tag;
    // mixed and socks
    std::string listen;
    int listenPort = 0;
    std::vector<User> users;
    // tun: read and checked, never carried
    std::vector<std::string> address;
    int mtu = 0;
    bool autoRoute = false;
    bool strictRoute = false;
    std::string stack;
    std::vector<std::string> routeExcludeAddress;
    std::string interfaceName;
};

struct Tls {
    bool enabled = false;
    std::string serverName;
    std::vector<std::string> certificate;
    bool utls = false;
    std::string fingerprint;
    bool reality = false;
    std::string publicKey;
    std::string shortId;
};

struct Obfs {
    std::string type;
    std::string password;
    std::optional<int> minPacketSize, maxPacketSize;
};

struct Outbound {
    std::string type;  // "vless", "hysteria2", "selector", "direct", "block"
    std::string tag;
    // vless and hysteria2
    std::string server;
    std::optional<int> serverPort;
    std::vector<std::string> serverPorts;
    std::optional<std::string> hopInterval;
    std::string uuid;
    std::string flow;
    std::string password;
    std::optional<Tls> tls;
    std::optional<Obfs> obfs;
    // direct and the channel types
    std::string bindInterface;
    // selector
    std::vector<std::string> outbounds;
    std::string defaultTag;
    bool interruptExistConnections = false;

    bool isChannel() const { return type == "vless" || type == "hysteria2"; }
    // The TCP port a channel connection goes to: server_port, else the low end of the first hop range.
    int firstPort() const;
    // The channel's credential: the password of hysteria2, the uuid of vless.
    const std::string& credential() const { return type == "hysteria2" ? password : uuid; }
};

// A rule of the route or of a local rule set; absent conditions match anything.
struct Rule {
    std::vector<std::string> inbound;
    std::vector<Cidr> ipCidr;
    std::vector<int> port;
    std::vector<std::string> network;
    std::vector<std::string> protocol;
    std::vector<std::string> domain;
    std::vector<std::string> domainSuffix;
    std::optional<bool> ipIsPrivate;
    std::vector<std::string> ruleSet;
    std::vector<std::string> processPath;
    std::vector<std::string> processPathRegex;
    std::vector<std::regex> processPathRe;
    // route rules
    std::string action;  // "route", "sniff", "hijack-dns"
    std::string outbound;
    std::string overrideAddress;
    std::optional<int> overridePort;
    // DNS rules
    std::string server;

    // True when the rule can only be decided with what sniffing finds.
    bool needsSniff() const { return !protocol.empty() || !domain.empty() || !domainSuffix.empty(); }
};

struct RuleSet {
    std::string tag;
    std::string type;    // "local", "remote"
    std::string format;  // "source", "binary"
    std::string path;
    std::string url;
    std::string downloadDetour;
    std::string updateInterval;
    std::vector<Rule> rules;  // local sets only; remote ones stay empty here
};

struct DnsServer {
    std::string type;  // "udp"
    std::string tag;
    std::string server;
    int port = 53;
    std::string detour;
};

struct Dns {
    std::vector<DnsServer> servers;
    std::vector<Rule> rules;
    std::string final;
    std::string strategy;
};

struct Route {
    std::vector<RuleSet> ruleSets;
    std::vector<Rule> rules;
    std::string final;
    std::string defaultDomainResolver;
    bool autoDetectInterface = false;
};

struct Config {
    std::string logLevel = "info";
    bool logTimestamp = true;
    std::optional<Dns> dns;
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    Route route;
    // experimental
    bool cacheFileEnabled = false;
    std::string cacheFilePath;
    std::string controller;  // "host:port", empty when the local API is off
    std::string controllerHost;
    int controllerPort = 0;
    std::string secret;

    const Outbound* outbound(const std::string& tag) const;
    const Inbound* inbound(const std::string& tag) const;
    const RuleSet* ruleSet(const std::string& tag) const;
};

// No document the system writes comes near this; a larger file is refused unread.
inline constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;

// A whole file of at most limit bytes; larger ones fail.
Result<std::string> readSmallFile(const std::string& path, size_t limit);

// Reads and checks a document; local rule-set files are read relative to nothing
// (their paths stand as written). Errors are one line naming the key at fault.
Result<Config> parseConfig(const std::string& text);
Result<Config> loadConfig(const std::string& path);

}  // namespace velor::netcore
