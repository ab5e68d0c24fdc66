/*
 * Pins down the JSON document that the tunnel engine is started with. Sample channels are first
 * turned into single outbounds, then the fixture puts a channel list and a Config into a
 * ServiceApp and builds whole documents, with canned network readings in place of the real system.
 * A build also rewrites the foreign VPN rule set in the state directory, so the fixture gives each
 * test a temporary one. Normal and strict protection are compared with golden files and with each
 * other. The last tests call the port listing and the strict policy directly on small documents.
 */
#include "helper/tunnel/engine_config.h"

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/tunnel/foreign_vpn.h"
#include "tests/support/paths.h"
#include "tests/tunnel/golden.h"

namespace velor {
namespace {

using nlohmann::json;

// The same value must come back in two places of the document: as the password of the check
// entries and as the secret of the local API.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";

Channel tlsChannel() {
    Channel c;
    c.ID = "lab-tls";
    c.Name = "Lab TLS";
    c.Type = "tls";
    c.Server = "198.51.100.10";
    c.Port = 443;
    c.SNI = "www.example.com";
    c.UUID = "6f1d6a52-3f0c-4c1b-9f7e-2a8d1c0b5e41";
    c.Flow = "xtls-rprx-vision";  // has no meaning for plain TLS and must not appear
    c.Transport = "gecko";        // ignored by the VLESS types
    return c;
}

Channel realityChannel() {
    Channel c;
    c.ID = "lab-reality";
    c.Name = "Lab REALITY";
    c.Type = "reality";
    c.Server = "198.51.100.11";
    c.Port = 8443;
    c.SNI = "www.example.org";
    c.UUID = "0b8e4d2c-7a91-4f35-b6c0-d3e2f1a09876";
    c.Flow = "xtls-rprx-vision";
    c.PublicKey = "Zr4uM9x2QeVb7nC1kLw0sYtHjGfDpA5oI3uE8rT6yW4";
    c.ShortID = "0123abcd";
    return c;
}

// A real certificate authority, as a provider's channel carries one.
const std::string& testCertificate() {
    // Read once, at first use. The channel and the expected outbound then hold the same text, line
    // breaks included.
    static const std::string pem = test::readFile(test::sourceDir() + "/tests/support/keys/test_channel_ca.crt");
    return pem;
}

Channel quicSalamander() {
    Channel c;
    c.ID = "center-node2";
    c.Name = "node2";
    c.Type = "quic";
    c.Server = "198.51.100.12";
    c.Port = 443;
    c.SNI = "node2.example.net";
    c.Password = "guest-pass-2";
    c.ObfsPassword = "obfs-2";
    c.Certificate = testCertificate();
    return c;
}

Channel quicGecko() {
    Channel c;
    c.ID = "center-node3";
    c.Name = "node3";
    c.Type = "quic";
    c.Server = "198.51.100.13";
    c.Port = 8443;
    c.SNI = "node3.example.net";
    c.Password = "guest-pass-3";
    c.ObfsPassword = "obfs-3";
    c.Transport = "gecko";
    c.GeckoMin = 64;
    c.GeckoMax = 1200;
    return c;
}

// Port is set together with ServerPorts to show which one wins: the outbound carries server_ports
// and no server_port. The lone "443" is there to be widened to "443:443".
Channel quicHopping() {
    Channel c;
    c.ID = "center-node4";
    c.Name = "node4";
    c.Type = "quic";
    c.Server = "198.51.100.14";
    c.Port = 443;
    c.SNI = "node4.example.net";
    c.Password = "guest-pass-4";
    c.ServerPorts = {"20000:30000", "443"};
    c.HopInterval = "30s";
    return c;
}

// Other tests rely on this order and on the count of five: index 2 is the active channel of the
// golden files, index 3 is the one given a bad type, and index 5 is the first one out of range.
std::vector<Channel> everyKind() { return {tlsChannel(), realityChannel(), quicSalamander(), quicGecko(), quicHopping()}; }

// ---------------------------------------------------------------------------
// Outbounds

struct OutboundCase {
    const char* name;
    Channel channel;
    std::string uplink;
    // JSON text that is parsed before the comparison, so key order and spacing do not matter here.
    // The word CERTIFICATE stands for the PEM text, which the test loop puts in.
    const char* want;
};

// Takes the channel by value, so an edit never reaches another case. The edit is a plain function
// pointer, which means that the lambdas passed in cannot capture anything.
Channel with(Channel c, void (*edit)(Channel&)) {
    edit(c);
    return c;
}

TEST(ChannelOutbound, ObjectPerType) {
    // Each object is compared whole, so a key that should be absent fails a case just as a wrong
    // value does. For example, the TLS channel has a Flow, and a "flow" key in its outbound would
    // break the first case.
    const std::vector<OutboundCase> cases = {
        {"tls drops flow and transport", tlsChannel(), "",
         R"({"tag":"t","server":"198.51.100.10","server_port":443,"type":"vless",
             "uuid":"6f1d6a52-3f0c-4c1b-9f7e-2a8d1c0b5e41",
             "tls":{"enabled":true,"server_name":"www.example.com",
                    "utls":{"enabled":true,"fingerprint":"chrome"}}})"},
        {"reality", realityChannel(), "",
         R"({"tag":"t","server":"198.51.100.11","server_port":8443,"type":"vless",
             "uuid":"0b8e4d2c-7a91-4f35-b6c0-d3e2f1a09876","flow":"xtls-rprx-vision",
             "tls":{"enabled":true,"server_name":"www.example.org",
                    "utls":{"enabled":true,"fingerprint":"chrome"},
                    "reality":{"enabled":true,"public_key":"Zr4uM9x2QeVb7nC1kLw0sYtHjGfDpA5oI3uE8rT6yW4",
                               "short_id":"0123abcd"}}})"},
        {"quic with certificate and salamander for an empty transport", quicSalamander(), "",
         R"({"tag":"t","server":"198.51.100.12","server_port":443,"type":"hysteria2","password":"guest-pass-2",
             "tls":{"enabled":true,"server_name":"node2.example.net","certificate":["CERTIFICATE"]},
             "obfs":{"type":"salamander","password":"obfs-2"}})"},
        {"quic gecko carries packet sizes", quicGecko(), "",
         R"({"tag":"t","server":"198.51.100.13","server_port":8443,"type":"hysteria2","password":"guest-pass-3",
             "tls":{"enabled":true,"server_name":"node3.example.net"},
             "obfs":{"type":"gecko","password":"obfs-3","min_packet_size":64,"max_packet_size":1200}})"},
        {"quic gecko with zero sizes still writes them",
         with(quicGecko(), [](Channel& c) { c.GeckoMin = 0; c.GeckoMax = 0; }), "",
         R"({"tag":"t","server":"198.51.100.13","server_port":8443,"type":"hysteria2","password":"guest-pass-3",
             "tls":{"enabled":true,"server_name":"node3.example.net"},
             "obfs":{"type":"gecko","password":"obfs-3","min_packet_size":0,"max_packet_size":0}})"},
        {"quic without obfuscation password has no obfs whatever the transport",
         with(quicGecko(), [](Channel& c) { c.ObfsPassword.clear(); }), "",
         R"({"tag":"t","server":"198.51.100.13","server_port":8443,"type":"hysteria2","password":"guest-pass-3",
             "tls":{"enabled":true,"server_name":"node3.example.net"}})"},
        {"quic other transport passes through without sizes",
         with(quicGecko(), [](Channel& c) { c.Transport = "salamander"; }), "",
         R"({"tag":"t","server":"198.51.100.13","server_port":8443,"type":"hysteria2","password":"guest-pass-3",
             "tls":{"enabled":true,"server_name":"node3.example.net"},
             "obfs":{"type":"salamander","password":"obfs-3"}})"},
        {"port hopping replaces the port, a lone port as a range of one", quicHopping(), "",
         R"({"tag":"t","server":"198.51.100.14","type":"hysteria2","password":"guest-pass-4",
             "server_ports":["20000:30000","443:443"],"hop_interval":"30s",
             "tls":{"enabled":true,"server_name":"node4.example.net"}})"},
        {"port hopping with an empty interval leaves it to the engine",
         with(quicHopping(), [](Channel& c) { c.ServerPorts = {"20000:30000"}; c.HopInterval.clear(); }), "",
         R"({"tag":"t","server":"198.51.100.14","type":"hysteria2","password":"guest-pass-4",
             "server_ports":["20000:30000"],
             "tls":{"enabled":true,"server_name":"node4.example.net"}})"},
        {"a single lone port and a compound interval",
         with(quicHopping(), [](Channel& c) { c.ServerPorts = {"8443"}; c.HopInterval = "1m30s"; }), "",
         R"({"tag":"t","server":"198.51.100.14","type":"hysteria2","password":"guest-pass-4",
             "server_ports":["8443:8443"],"hop_interval":"1m30s",
             "tls":{"enabled":true,"server_name":"node4.example.net"}})"},
        {"empty values pass through as they are",
         with(Channel{}, [](Channel& c) { c.Type = "reality"; }), "",
         R"({"tag":"t","server":"","server_port":0,"type":"vless","uuid":"","flow":"",
             "tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"},
                    "reality":{"enabled":true,"public_key":"","short_id":""}}})"},
        {"tls bound to the uplink", tlsChannel(), "en0",
         R"({"tag":"t","server":"198.51.100.10","server_port":443,"type":"vless",
             "uuid":"6f1d6a52-3f0c-4c1b-9f7e-2a8d1c0b5e41","bind_interface":"en0",
             "tls":{"enabled":true,"server_name":"www.example.com",
                    "utls":{"enabled":true,"fingerprint":"chrome"}}})"},
        {"reality bound to the uplink", with(Channel{}, [](Channel& c) { c.Type = "reality"; }), "en7",
         R"({"tag":"t","server":"","server_port":0,"type":"vless","uuid":"","flow":"","bind_interface":"en7",
             "tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"},
                    "reality":{"enabled":true,"public_key":"","short_id":""}}})"},
        {"hopping quic bound to the uplink", quicHopping(), "en1",
         R"({"tag":"t","server":"198.51.100.14","type":"hysteria2","password":"guest-pass-4",
             "server_ports":["20000:30000","443:443"],"hop_interval":"30s","bind_interface":"en1",
             "tls":{"enabled":true,"server_name":"node4.example.net"}})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = channelOutbound(tc.channel, "t", tc.uplink);
        ASSERT_TRUE(got) << got.error().message;
        json want = json::parse(tc.want);
        // The PEM text has line breaks, which a JSON string cannot hold unescaped, so it is put in
        // after parsing. It must be an array of one string, not a bare string.
        if (want["tls"].contains("certificate")) want["tls"]["certificate"] = json::array({testCertificate()});
        EXPECT_EQ(*got, want) << got->dump(2);
    }
}

TEST(ChannelOutbound, UnknownTypeNamesTheType) {
    // The type is matched exactly, with no trimming and no case folding. The engine's own names,
    // vless and hysteria2, are refused too, although they are what the outbounds carry as their
    // type.
    for (std::string type : {"TLS", "hysteria2", "", " quic", "vless", "Quic"}) {
        Channel c = quicSalamander();
        c.Type = type;
        auto got = channelOutbound(c, "ch0", "en0");
        ASSERT_FALSE(got) << type;
        EXPECT_EQ(got.error().message, "неизвестный тип канала: " + type);
    }
}

// ---------------------------------------------------------------------------
// The document

struct Readings {
    // Canned answers for what a build would otherwise ask the system. A test sets the fields and
    // then builds.
    std::string physical;
    std::vector<std::string> network;
    std::vector<std::string> primary;
    std::vector<resolver> corporate;
    bool strict = false;
    int interfaceCalls = 0;

    // The callbacks hold a pointer to this object and read its fields when they are called. So the
    // object must outlive the environment, and a field changed after env() is still seen by a
    // later build.
    engineEnvironment env() {
        engineEnvironment e;
        e.physicalInterface = [this] {
            // Counted so that a test can tell whether the build asked for the interface at all,
            // which the document alone would not show.
            ++interfaceCalls;
            return physical;
        };
        e.networkResolvers = [this] { return network; };
        e.systemResolvers = [this] { return std::make_pair(primary, corporate); };
        // One flag fills both members of the status. The case where they differ is set up by hand
        // in its own test.
        e.protection = [this] { return GuardStatus{strict, strict}; };
        return e;
    }
};

// Each reading lists its domains first and then its servers. The second one has two of both, which
// shows that all its domains are used but only its first server, 10.1.0.53.
const std::vector<resolver> kTwoCorporate = {
    {{"corp.example"}, {"10.0.0.53"}},
    {{"lab.example", "lab2.example"}, {"10.1.0.53", "10.1.0.54"}},
};

class EngineConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.stateDir = dir.path();
        setChannels(everyKind());
    }

    // Replaces the whole Config, since the app holds it as a shared pointer to const. The engine
    // and traffic ports must differ from each other and from the check ports, which start at
    // 24110, for the port tests to tell them apart.
    void setChannels(std::vector<Channel> list, std::string iface = "") {
        Config c;
        c.Interface = std::move(iface);
        c.ControlPort = 24079;
        c.EnginePort = 24080;
        c.TrafficPort = 24081;
        c.Channels = std::move(list);
        app.cfg = std::make_shared<const Config>(std::move(c));
    }

    std::string bytes(int active) {
        auto got = engineConfig(app, active, kSecret, readings.env());
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in void
        // functions. After a failure the empty string goes back to the caller, and build() then
        // throws while parsing it, which ends the test.
        EXPECT_TRUE(got) << got.error().message;
        return got ? *got : std::string();
    }

    json build(int active) { return json::parse(bytes(active)); }

    test::TempDir dir;
    ServiceApp app;
    Readings readings;
};

std::vector<std::string> tags(const json& list) {
    std::vector<std::string> out;
    // An element without a tag gives "?" instead of being skipped, so the positions in the result
    // still match those in the document.
    for (const auto& o : list) out.push_back(o.value("tag", "?"));
    return out;
}

TEST_F(EngineConfigTest, GoldenDocuments) {
    struct Case {
        const char* file;
        bool strict;
        bool corporate;
    };
    for (const Case& tc : {Case{"session-normal.json", false, false}, Case{"session-normal-corp-uplink.json", false, true},
                           Case{"session-strict.json", true, false}, Case{"session-strict-corp-uplink.json", true, true}}) {
        SCOPED_TRACE(tc.file);
        // Clears what the previous case left, because the loop runs inside one fixture object.
        // Without this the third file, which wants normal mode and no corporate part, would
        // inherit en0 and the resolvers of the second.
        readings = {};
        readings.strict = tc.strict;
        if (tc.corporate) {
            readings.physical = "en0";
            readings.network = {"192.168.1.254"};
            readings.primary = {"192.168.1.1"};
            readings.corporate = kTwoCorporate;
        }
        std::string first = bytes(2);
        // The second build starts with the rule set file that the first one wrote, so this also
        // shows that the file does not change the document.
        EXPECT_EQ(bytes(2), first) << "two builds from the same readings differ";
        test::expectGolden(tc.file, first);
    }
}

TEST_F(EngineConfigTest, ChannelsBecomeOutboundsCheckEntriesAndCheckRules) {
    setChannels({tlsChannel(), quicSalamander(), quicHopping()});
    json doc = build(1);

    // Channels come first, in list order, and the three fixed outbounds follow. That is why the
    // selector is at index 3 for three channels.
    EXPECT_EQ(tags(doc["outbounds"]), (std::vector<std::string>{"ch0", "ch1", "ch2", "net", "direct", "uplink"}));
    const json& selector = doc["outbounds"][3];
    EXPECT_EQ(selector["type"], "selector");
    EXPECT_EQ(selector["outbounds"], json::parse(R"(["ch0","ch1","ch2"])"));
    // The default is the tag of the active index passed to the build, here 1, and not the first of
    // the list.
    EXPECT_EQ(selector["default"], "ch1");
    EXPECT_EQ(selector["interrupt_exist_connections"], true);

    const json& inbounds = doc["inbounds"];
    EXPECT_EQ(tags(inbounds), (std::vector<std::string>{"tun", "in", "check-ch0", "check-ch1", "check-ch2"}));
    EXPECT_EQ(inbounds[1]["listen_port"], 24080);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The tun and main entries take places 0 and 1, so the check entry of channel i is at 2 +
        // i and listens on 24110 + i. Channel 2, for example, is at index 4 on port 24112.
        const json& check = inbounds[2 + i];
        EXPECT_EQ(check["type"], "mixed");
        EXPECT_EQ(check["listen"], "127.0.0.1");
        EXPECT_EQ(check["listen_port"], 24110 + i);
        EXPECT_EQ(check["users"], json::parse(R"([{"username":"velor","password":")" + kSecret + R"("}])"));

        // The check rules head the route list, one for each channel and in the same order. Each
        // ties a check entry to its own channel, whatever the selector has chosen.
        const json& rule = doc["route"]["rules"][i];
        EXPECT_EQ(rule["inbound"], json::array({"check-ch" + std::to_string(i)}));
        EXPECT_EQ(rule["outbound"], "ch" + std::to_string(i));
        EXPECT_EQ(rule["action"], "route");
        EXPECT_EQ(rule["override_address"], "127.0.0.1");
        EXPECT_EQ(rule["override_port"], 40480);
    }
    // The first rule after the check rules, so its index equals the number of channels.
    EXPECT_EQ(doc["route"]["rules"][3]["ip_cidr"], json::array({"203.0.113.1/32"}));
    EXPECT_EQ(doc["experimental"]["clash_api"]["external_controller"], "127.0.0.1:24081");
    EXPECT_EQ(doc["experimental"]["clash_api"]["secret"], kSecret);
}

TEST_F(EngineConfigTest, DirectResolverPrefersTheNetworkThenThePrimaryThenTheFallback) {
    struct Case {
        const char* name;
        std::vector<std::string> network;
        std::vector<std::string> primary;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"network servers first", {"192.168.1.254", "192.168.1.253"}, {"192.168.1.1"}, "192.168.1.254"},
        {"only a domainless scutil block", {}, {"192.168.1.1", "192.168.1.2"}, "192.168.1.1"},
        {"no source at all", {}, {}, "1.1.1.1"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        readings.network = tc.network;
        readings.primary = tc.primary;
        json dns = build(0)["dns"];
        ASSERT_EQ(dns["servers"].size(), 2u);
        EXPECT_EQ(dns["servers"][0], json::parse(R"({"type":"udp","tag":"remote","server":"1.1.1.1","detour":"net"})"));
        // nlohmann::json turns a list of pairs into an object when each pair starts with a string,
        // so this is one object with three keys.
        EXPECT_EQ(dns["servers"][1], json({{"type", "udp"}, {"tag", "direct"}, {"server", tc.want}}));
        EXPECT_EQ(dns["rules"], json::parse(R"([{"rule_set":["geosite-ru"],"server":"direct"}])"));
        EXPECT_EQ(dns["final"], "remote");
        EXPECT_EQ(dns["strategy"], "ipv4_only");
    }
}

TEST_F(EngineConfigTest, CorporateResolversSplitDNSAndStayOffTheTunnel) {
    readings.corporate = kTwoCorporate;
    json doc = build(0);

    const json& servers = doc["dns"]["servers"];
    // Two servers are there in any normal document, remote and direct. Each corporate reading adds
    // one more, tagged by its position.
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[2], json::parse(R"({"type":"udp","tag":"corp0","server":"10.0.0.53"})"));
    EXPECT_EQ(servers[3], json::parse(R"({"type":"udp","tag":"corp1","server":"10.1.0.53"})"));
    EXPECT_EQ(doc["dns"]["rules"], json::parse(R"([{"rule_set":["geosite-ru"],"server":"direct"},
        {"domain_suffix":["corp.example"],"server":"corp0"},
        {"domain_suffix":["lab.example","lab2.example"],"server":"corp1"}])"));

    const json& rules = doc["route"]["rules"];
    const size_t checks = everyKind().size();
    // With five check rules and two corporate readings this makes 14 rules. The offsets below are
    // counted from the end of the check rules, so they hold for another number of channels as
    // well.
    ASSERT_EQ(rules.size(), checks + 9);
    EXPECT_EQ(rules[checks + 4], json::parse(R"({"rule_set":["foreign-vpn"],"outbound":"uplink"})"));
    // DNS keeps one rule per resolver, but routing needs a single rule with the domains of both,
    // since they share the direct outbound.
    EXPECT_EQ(rules[checks + 5],
              json::parse(R"({"domain_suffix":["corp.example","lab.example","lab2.example"],"outbound":"direct"})"));
    EXPECT_EQ(rules[checks + 6], json::parse(R"({"port":[24,25,387,465,587,2525],"outbound":"uplink"})"));
}

TEST_F(EngineConfigTest, ResolverReadingsWithoutDomainsOrServersAreNotCorporate) {
    // A reading needs both a domain and a server. The first two here lack one of them and take no
    // number either, so the third becomes corp0 and not corp2.
    readings.corporate = {{{}, {"10.9.0.53"}}, {{"nowhere.example"}, {}}, {{"corp.example"}, {"10.0.0.53"}}};
    json doc = build(0);
    const json& servers = doc["dns"]["servers"];
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[2], json::parse(R"({"type":"udp","tag":"corp0","server":"10.0.0.53"})"));
    for (const auto& rule : doc["route"]["rules"]) {
        if (rule.contains("domain_suffix")) {
            EXPECT_EQ(rule["domain_suffix"], json::array({"corp.example"}));
        }
    }
}

TEST_F(EngineConfigTest, UplinkBinding) {
    struct Case {
        const char* name;
        std::string iface;
        std::string physical;
        std::string want;  // empty: nothing bound
        bool probes;
    };
    // The name set in the Config has priority, and then the system must not be asked at all. An
    // empty name from both sources leaves the key out instead of writing an empty one.
    const std::vector<Case> cases = {
        {"configured interface wins and the network is not probed", "en5", "en0", "en5", false},
        {"physical interface when none is configured", "", "en0", "en0", true},
        {"no interface at all binds nothing", "", "", "", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        setChannels(everyKind(), tc.iface);
        readings.physical = tc.physical;
        // The counter belongs to the fixture and runs on between cases, so it has to start from
        // zero each time.
        readings.interfaceCalls = 0;
        json doc = build(0);
        EXPECT_EQ(readings.interfaceCalls > 0, tc.probes);
        for (const auto& o : doc["outbounds"]) {
            const std::string tag = o["tag"];
            // The selector only names channel outbounds, which carry their own binding, and direct
            // stays unbound whichever interface is found. The channels and uplink are left for the
            // branches below.
            if (tag == "net" || tag == "direct") {
                EXPECT_FALSE(o.contains("bind_interface")) << tag;
            } else if (tc.want.empty()) {
                EXPECT_FALSE(o.contains("bind_interface")) << tag;
            } else {
                EXPECT_EQ(o.value("bind_interface", ""), tc.want) << tag;
            }
        }
    }
}

TEST_F(EngineConfigTest, StrictProtectionNarrowsToTheTunnelAndTheLocalNetworks) {
    readings.physical = "en0";
    readings.network = {"192.168.1.254"};
    readings.primary = {"192.168.1.1"};
    readings.corporate = kTwoCorporate;
    // Both documents come from the same readings, apart from the strict flag that is switched
    // between the two builds. Any difference is therefore due to protection.
    json normal = build(1);
    readings.strict = true;
    json strict = build(1);

    const json lan = json::parse(R"(["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","169.254.0.0/16","fc00::/7","fe80::/10"])");
    const json& tun = strict["inbounds"][0];
    EXPECT_EQ(tun["interface_name"], "utun243");
    EXPECT_EQ(tun["route_exclude_address"], lan);
    // Strict mode may change just two keys of the tun entry. They are removed before the rest is
    // compared. Only the exclude list is removed from the normal entry, so an interface name there
    // would fail the test.
    json tunRest = tun;
    tunRest.erase("interface_name");
    tunRest.erase("route_exclude_address");
    json normalTun = normal["inbounds"][0];
    normalTun.erase("route_exclude_address");
    EXPECT_EQ(tunRest, normalTun);

    // The network's own resolver and both corporate ones were in the readings, and none of them
    // may stay. The remote server, reached through net, is the one left, and there are no DNS
    // rules.
    EXPECT_EQ(strict["dns"], json::parse(R"({"servers":[{"type":"udp","tag":"remote","server":"1.1.1.1","detour":"net"}],
                                             "final":"remote","strategy":"ipv4_only"})"));

    const json& route = strict["route"];
    EXPECT_FALSE(route.contains("rule_set"));
    EXPECT_EQ(route["final"], "net");
    EXPECT_EQ(route["default_domain_resolver"], "remote");
    EXPECT_EQ(route["auto_detect_interface"], true);
    json want = json::array();
    const json& normalRules = normal["route"]["rules"];
    const size_t checks = everyKind().size();
    // With five channels this copies the first eight normal rules. The local network rule then
    // makes nine, and the foreign VPN, corporate and port rules are gone.
    for (size_t i = 0; i < checks + 3; ++i) want.push_back(normalRules[i]);  // checks, probe, sniff, hijack
    want.push_back(json({{"ip_cidr", lan}, {"outbound", "direct"}}));
    EXPECT_EQ(route["rules"], want);
    // The list above is partly copied from the normal document, so it alone would not show an
    // uplink rule among the copied ones. Rules without an outbound count as an empty name.
    for (const auto& rule : route["rules"]) EXPECT_NE(rule.value("outbound", ""), "uplink");

    for (const char* same : {"outbounds", "log", "experimental"}) EXPECT_EQ(strict[same], normal[same]) << same;
    // Starts at 1 because entry 0 is the tun entry, which was compared above.
    for (size_t i = 1; i < normal["inbounds"].size(); ++i) EXPECT_EQ(strict["inbounds"][i], normal["inbounds"][i]);
}

TEST_F(EngineConfigTest, EnabledButNotInForceIsStillStrict) {
    engineEnvironment env = readings.env();
    // The first member says that protection is enabled, the second that it is in force. The first
    // alone must give the strict document, or the engine would start with the wider rules while
    // protection is not yet in place.
    env.protection = [] { return GuardStatus{true, false}; };
    auto got = engineConfig(app, 0, kSecret, env);
    ASSERT_TRUE(got) << got.error().message;
    json doc = json::parse(*got);
    EXPECT_EQ(doc["inbounds"][0].value("interface_name", ""), "utun243");
    EXPECT_FALSE(doc["route"].contains("rule_set"));
}

TEST_F(EngineConfigTest, MissingReadingsAreUnknownNotFailures) {
    // None of the callbacks is set here. The build must do without them and give a normal document
    // with the fallback resolver and no bound interface.
    auto got = engineConfig(app, 0, kSecret, engineEnvironment{});
    ASSERT_TRUE(got) << got.error().message;
    json doc = json::parse(*got);
    EXPECT_EQ(doc["dns"]["servers"][1]["server"], "1.1.1.1");
    EXPECT_FALSE(doc["outbounds"][0].contains("bind_interface"));
    EXPECT_FALSE(doc["inbounds"][0].contains("interface_name"));
}

TEST_F(EngineConfigTest, PathsAndTopLevelKeysInByteOrder) {
    json doc = build(0);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // nlohmann::json iterates over its keys in sorted order, so this comparison shows which keys
    // exist and that there are no others.
    EXPECT_EQ(keys, (std::vector<std::string>{"dns", "experimental", "inbounds", "log", "outbounds", "route"}));
    // The paths in the document are fixed and do not follow app.stateDir, which is a temporary
    // directory here. The rule set file itself is written to the state directory.
    EXPECT_EQ(doc["route"]["rule_set"][0],
              json::parse(R"({"tag":"foreign-vpn","type":"local","format":"source",
                              "path":"/Library/Application Support/Velor/foreign-vpn.json"})"));
    EXPECT_EQ(doc["experimental"]["cache_file"],
              json::parse(R"({"enabled":true,"path":"/Library/Application Support/Velor/cache.db"})"));
    std::string text = bytes(0);
    // rfind with position 0 looks only at the start of the text, so it works as a prefix test. It
    // pins the two-space indent and the sorted keys, which the parsed document cannot show.
    EXPECT_EQ(text.rfind("{\n  \"dns\": {\n    \"final\": \"remote\",", 0), 0u) << text.substr(0, 80);
}

TEST_F(EngineConfigTest, RemoteRuleSetsComeFromTheBuildSettings) {
    json doc = build(0);
    const json& sets = doc["route"]["rule_set"];
    ASSERT_EQ(sets.size(), 3u);
    // Indexes start at 1 because the local foreign VPN set is the first of the three.
    for (const auto& [i, tag, url] : {std::tuple{1, "geoip-ru", build::geoipRuleSetURL}, std::tuple{2, "geosite-ru", build::geositeRuleSetURL}}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(sets[i], json({{"tag", tag}, {"type", "remote"}, {"format", "binary"}, {"url", url},
                                 {"download_detour", "net"}, {"update_interval", "1d"}}));
    }
}

TEST_F(EngineConfigTest, RewritesTheRuleSetKeepingTheLearnedPaths) {
    // A file left by an older build: patterns out of date, one learned path.
    test::writeFile(foreignVPNFile(dir.path()),
                    R"({"version":3,"rules":[{"process_path_regex":["/old$"]},
                        {"process_path":["/Applications/Other VPN.app/Contents/MacOS/wireguard-go"]}]})");
    // Called for its side effect, the rewritten file; the returned text is not needed.
    bytes(0);
    EXPECT_EQ(learnedVPNClients(dir.path()),
              (std::vector<std::string>{"/Applications/Other VPN.app/Contents/MacOS/wireguard-go"}));
    auto doc = json::parse(test::readFile(foreignVPNFile(dir.path())));
    // The list of patterns is replaced as a whole and not merged, so "/old$" is gone, while the
    // learned path checked above is carried over.
    EXPECT_EQ(doc["rules"][0]["process_path_regex"], json(knownVPNClients));
}

TEST_F(EngineConfigTest, FailuresEndTheBuild) {
    {
        SCOPED_TRACE("unknown channel type, nothing written");
        std::vector<Channel> list = everyKind();
        // The bad channel is number 3 while number 0 is the active one, so the build has to check
        // the entire list and not just the channel in use.
        list[3].Type = "hysteria2";
        setChannels(list);
        auto got = engineConfig(app, 0, kSecret, readings.env());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "неизвестный тип канала: hysteria2");
        // stat must fail here: the type error has to come before the rule set is written, so that
        // a refused build leaves no file behind.
        struct stat st;
        EXPECT_NE(::stat(foreignVPNFile(dir.path()).c_str(), &st), 0);
    }
    // Puts a valid list back, otherwise the type error from the block above would hide the errors
    // expected below.
    setChannels(everyKind());
    // Five channels give the valid indexes 0 to 4, so 5 is the nearest value past the end and -1
    // the nearest below.
    for (int active : {-1, 5, 99}) {
        SCOPED_TRACE(active);
        auto got = engineConfig(app, active, kSecret, readings.env());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "канал не найден");
    }
    {
        SCOPED_TRACE("the rule set cannot be written");
        // The directory does not exist, so writing the rule set fails, and the message has to name
        // the path. This block comes last because it leaves the fixture with an unusable state
        // directory.
        app.stateDir = dir / "missing";
        auto got = engineConfig(app, 0, kSecret, readings.env());
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message.find("missing"), std::string::npos) << got.error().message;
    }
}

// The ports the start checks come from the document the engine is given,
// strict or not: the entry, the local API, every channel's check entry.
TEST_F(EngineConfigTest, TheLoopbackPortsTheDocumentOpens) {
    setChannels({tlsChannel(), quicSalamander(), quicHopping()});
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "normal");
        readings.strict = strict;
        // Port 24080 is both passed in as the entry port and found among the inbounds, yet it is
        // listed once. The Config's control port 24079 does not appear, since the engine does not
        // open it.
        EXPECT_EQ(engineLoopbackPorts(build(1), 24080), (std::vector<int>{24080, 24081, 24110, 24111, 24112}));
    }
}

TEST(EngineLoopbackPorts, OnlyLoopbackPortsEachOnce) {
    struct Case {
        const char* name;
        const char* document;
        std::vector<int> ports;
    } cases[] = {
        {"not an object", R"("x")", {24080}},
        {"no API, entry only", R"({"inbounds":[{"listen":"127.0.0.1","listen_port":24080}]})", {24080}},
        {"the API before the inbounds",
         R"({"inbounds":[{"listen":"127.0.0.1","listen_port":24110}],
             "experimental":{"clash_api":{"external_controller":"127.0.0.1:24090"}}})",
         {24080, 24090, 24110}},
        {"an API not on the loopback",
         R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:24090"}}})", {24080}},
        {"an API port that is no number",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:24090x"}}})", {24080}},
        {"an API port out of range",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:65536"}}})", {24080}},
        {"inbounds elsewhere, without a port, or with a port as text",
         R"({"inbounds":[{"type":"tun"},{"listen":"0.0.0.0","listen_port":24111},{"listen":"::","listen_port":24112},
             {"listen":"127.0.0.1"},{"listen":"127.0.0.1","listen_port":"24113"},{"listen":"127.0.0.1","listen_port":0},
             {"listen":"127.0.0.1","listen_port":24114}]})",
         {24080, 24114}},
        {"the same port twice",
         R"({"inbounds":[{"listen":"127.0.0.1","listen_port":24110},{"listen":"127.0.0.1","listen_port":24080},
             {"listen":"127.0.0.1","listen_port":24110}],
             "experimental":{"clash_api":{"external_controller":"127.0.0.1:24110"}}})",
         {24080, 24110}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engineLoopbackPorts(json::parse(c.document), 24080), c.ports) << c.name;
    }
}

TEST(StrictPolicy, LeavesAnUnexpectedDocumentAlone) {
    // A JSON string, not an object: the policy has to return without changing it.
    json doc = "not an object";
    applyStrictEnginePolicy(doc, json::array());
    EXPECT_EQ(doc, "not an object");
    json empty = json::object();
    applyStrictEnginePolicy(empty, json::array());
    // The policy adjusts the inbounds if there are some but does not create the key.
    EXPECT_FALSE(empty.contains("inbounds"));
    // A route is created even in an empty document. Its four rules match the nine of the strict
    // document above less its five check rules, since the array passed in is empty.
    EXPECT_EQ(empty["route"]["rules"].size(), 4u);
}

}  // namespace
}  // namespace velor
