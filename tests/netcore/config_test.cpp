/*
 * Runs configuration documents through parseConfig() and loadConfig() and checks what loads, what
 * is refused and how the refusal reads. The fixture writes the local rule set file and fills the
 * options from which sessionDocument() builds a valid document; table cases then change one point
 * of a fresh copy and parse it. Raw texts cover broken, deep and oversized input, and the golden
 * documents are loaded with their local rule sets redirected to a temporary file. The edits
 * address array entries by position, so they depend on the order in which the document builder
 * adds them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/text.h"
#include "netcore/config.h"
#include "tests/netcore/documents.h"
#include "tests/support/paths.h"

using namespace velor;
using namespace velor::netcore;
using velor::test::json;

namespace {

// The first outbound hops over ports in place of its single one.
void hopping(json& d, std::vector<std::string> ports, const std::string& interval) {
    // The two port forms exclude each other, so the single port has to go before the ranges come
    // in.
    d["outbounds"][0].erase("server_port");
    d["outbounds"][0]["server_ports"] = ports;
    // Written even when empty, which is a fault of its own; a case that wants no interval erases
    // the key afterwards.
    d["outbounds"][0]["hop_interval"] = interval;
}

// A certificate from the source tree for the cases that must load, since the check looks beyond
// the BEGIN and END lines.
std::string testCertificate() { return test::readFile(test::sourceDir() + "/tests/support/keys/test_channel_ca.crt"); }

// Each test gets its own folder and options. A test may change opt before it builds a document,
// without effect on the others.
struct Docs : ::testing::Test {
    test::TempDir dir;
    test::SessionOptions opt;
    void SetUp() override {
        // The session document names this file by path and parsing reads it, so it must exist
        // before any document is parsed.
        test::writeFile(dir / "foreign-vpn.json", test::foreignVpnFile());
        opt.stateDir = dir.path();
        // Three channels fix the positions used below: outbounds 0 to 2 are ch0 to ch2, 3 is the
        // selector "net", 4 "direct" and 5 "uplink".
        opt.channels = {test::TestChannel{}, test::TestChannel{"tls", "198.51.100.8", 8443, "uuid-1", {}},
                        test::TestChannel{"reality", "198.51.100.9", 443, "uuid-2", {}}};
        opt.uplink = "up0";
    }
};

}  // namespace

TEST_F(Docs, RepresentativeDocumentsLoad) {
    // Indented here and compact in the later calls, so both layouts of the text are parsed.
    auto normal = parseConfig(test::sessionDocument(opt).dump(2));
    ASSERT_TRUE(normal) << normal.error().message;
    // The tun inbound, the "in" inbound and one check inbound for each of the three channels.
    EXPECT_EQ(normal->inbounds.size(), 5u);
    // Three channels, the selector, "direct" and "uplink".
    EXPECT_EQ(normal->outbounds.size(), 6u);
    EXPECT_EQ(normal->controllerPort, 24090);
    EXPECT_EQ(normal->outbound("ch2")->tls->reality, true);
    EXPECT_EQ(normal->outbound("uplink")->bindInterface, "up0");
    // The local set is read from its file.
    ASSERT_NE(normal->ruleSet("foreign-vpn"), nullptr);
    // Two, as foreignVpnFile() holds one rule with path patterns and one with a plain path.
    EXPECT_EQ(normal->ruleSet("foreign-vpn")->rules.size(), 2u);
    // A remote set has a URL and no local file, so it exists after parsing but has no rules yet.
    EXPECT_TRUE(normal->ruleSet("geoip-ru")->rules.empty());

    opt.strict = true;
    opt.corp = {{{"corp.example"}, "10.0.0.53"}};
    auto strict = parseConfig(test::sessionDocument(opt).dump());
    ASSERT_TRUE(strict) << strict.error().message;
    EXPECT_EQ(strict->inbounds[0].interfaceName, "utun243");
    // The strict document has no DNS server tagged "direct", so its default resolver has to be
    // "remote".
    EXPECT_EQ(strict->route.defaultDomainResolver, "remote");

    test::TestChannel hop;
    hop.serverPorts = {"20000:30000"};
    auto api = parseConfig(test::apiDocument(hop, 30000, "s", "up0").dump());
    ASSERT_TRUE(api) << api.error().message;
    // With port ranges in place of a single port, the first port is the low end of the first
    // range: 20000 for 20000:30000.
    EXPECT_EQ(api->outbound("center")->firstPort(), 20000);
    auto archive = parseConfig(test::archiveDocument(test::TestChannel{}, 30001, "s", "up0", "cdn.example").dump());
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(archive->route.rules[0].domain, std::vector<std::string>{"cdn.example"});
}

TEST_F(Docs, FaultsAreStartFailuresNamingTheKey) {
    struct Case {
        const char* name;
        // Positions with three channels: route rules 0 to 2 belong to the check inbounds, 3 is the
        // probe rule, 4 sniff, 5 the DNS hijack, 6 private addresses and 7 the foreign-vpn set.
        // Inbound 1 is "in" on port 24080 and inbound 2 is check-ch0. A new rule in the builder
        // shifts these.
        std::function<void(json&)> edit;
        const char* want;  // part of the error line
    } cases[] = {
        {"unknown inbound type", [](json& d) { d["inbounds"][1]["type"] = "http"; }, "unknown inbound type \"http\""},
        {"unknown outbound type", [](json& d) { d["outbounds"][0]["type"] = "quic"; }, "unknown outbound type \"quic\""},
        {"no server port", [](json& d) { d["outbounds"][0].erase("server_port"); }, "neither server_port nor server_ports"},
        {"both port forms", [](json& d) { d["outbounds"][0]["server_ports"] = {"1000:2000"}; }, "both server_port and server_ports"},
        {"bad hop range", [](json& d) {
             // Left in place, the single port would bring a second fault, both port forms at once,
             // and the case could fail for the wrong reason.
             d["outbounds"][0].erase("server_port");
             d["outbounds"][0]["server_ports"] = {"3000:2000"};
         }, "not a port range low:high: 3000:2000"},
        {"default not a member", [](json& d) { d["outbounds"][3]["default"] = "ch9"; }, "not a member of selector \"net\""},
        {"selector member unknown", [](json& d) { d["outbounds"][3]["outbounds"].push_back("ch7"); }, "unknown outbound \"ch7\""},
        {"rule names unknown outbound", [](json& d) { d["route"]["rules"][6]["outbound"] = "nowhere"; }, "route.rules[6].outbound: unknown outbound"},
        {"rule names unknown inbound", [](json& d) { d["route"]["rules"][0]["inbound"] = {"check-ch9"}; }, "unknown inbound \"check-ch9\""},
        {"rule names unknown rule set", [](json& d) { d["route"]["rules"][7]["rule_set"] = {"nope"}; }, "unknown rule set \"nope\""},
        {"unknown action", [](json& d) { d["route"]["rules"][6]["action"] = "reject-all"; }, "unknown action"},
        {"final unknown", [](json& d) { d["route"]["final"] = "gone"; }, "route.final: unknown outbound"},
        {"dns detour unknown", [](json& d) { d["dns"]["servers"][0]["detour"] = "gone"; }, "dns.servers[0].detour"},
        {"dns rule server unknown", [](json& d) { d["dns"]["rules"][0]["server"] = "corp5"; }, "unknown DNS server \"corp5\""},
        {"resolver unknown", [](json& d) { d["route"]["default_domain_resolver"] = "lan"; }, "route.default_domain_resolver"},
        {"dns server not an address", [](json& d) { d["dns"]["servers"][1]["server"] = "resolver.lan"; }, "must be an IP address"},
        {"unknown strategy", [](json& d) { d["dns"]["strategy"] = "v4"; }, "unknown strategy"},
        {"unknown key", [](json& d) { d["inbounds"][1]["listen_prot"] = 1; }, "inbounds[1].listen_prot: unknown key"},
        {"wrong type", [](json& d) { d["inbounds"][1]["listen_port"] = "24080"; }, "must be an integer"},
        {"port out of range", [](json& d) { d["inbounds"][1]["listen_port"] = 70000; }, "out of range"},
        {"duplicate outbound tag", [](json& d) { d["outbounds"][4]["tag"] = "ch0"; }, "duplicate tag \"ch0\""},
        {"two inbounds on one port", [](json& d) { d["inbounds"][2]["listen_port"] = 24080; }, "two inbounds listen on port 24080"},
        {"bad controller", [](json& d) { d["experimental"]["clash_api"]["external_controller"] = "localhost"; }, "must be address:port"},
        {"missing rule set file", [](json& d) { d["route"]["rule_set"][0]["path"] = "/nonexistent/foreign-vpn.json"; }, "cannot read rule set file"},
        {"bad cidr", [](json& d) { d["route"]["rules"][3]["ip_cidr"] = {"203.0.113.1/33"}; }, "not an address prefix"},
        {"unknown obfs", [](json& d) { d["outbounds"][0]["obfs"]["type"] = "xor"; }, "unknown obfuscation"},
        {"hop interval not a duration", [](json& d) { hopping(d, {"2000:2000"}, "soon"); }, "hop_interval: not a duration: soon"},
        {"hop interval without a unit", [](json& d) { hopping(d, {"2000:3000"}, "30"); }, "not a duration: 30"},
        {"hop interval with a unit unknown", [](json& d) { hopping(d, {"2000:3000"}, "5sec"); }, "not a duration: 5sec"},
        {"hop interval empty", [](json& d) { hopping(d, {"2000:3000"}, ""); }, "hop_interval: empty duration"},
        {"lone hop port", [](json& d) { hopping(d, {"20000:30000", "443"}, "30s"); }, "not a port range low:high: 443"},
        {"hop port out of range", [](json& d) { hopping(d, {"0:443"}, "30s"); }, "not a port range low:high: 0:443"},
        {"certificate placeholder", [](json& d) {
             // The armour lines are right but the content is no certificate, so looking for the
             // markers alone would let it pass.
             d["outbounds"][0]["tls"]["certificate"] = {"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUTest\n-----END CERTIFICATE-----\n"};
         }, "outbounds[0].tls.certificate: not a PEM certificate"},
        {"certificate not PEM at all", [](json& d) { d["outbounds"][0]["tls"]["certificate"] = {"not a certificate"}; }, "not a PEM certificate"},
        {"certificate block of another kind", [](json& d) {
             // A block given line by line, as certificates may be, but with a label that isn't a
             // certificate's.
             d["outbounds"][0]["tls"]["certificate"] = {"-----BEGIN PUBLIC KEY-----", "AAAA", "-----END PUBLIC KEY-----"};
         }, "not a PEM certificate"},
        {"update interval empty", [](json& d) { d["route"]["rule_set"][1]["update_interval"] = ""; }, "route.rule_set[1].update_interval: empty duration"},
        {"update interval not a duration", [](json& d) { d["route"]["rule_set"][2]["update_interval"] = "daily"; }, "not a duration: daily"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so one edit can't leak into the next.
        json d = test::sessionDocument(opt);
        c.edit(d);
        auto r = parseConfig(d.dump());
        // Stops the test when a faulty document loads, because the lines below read the error.
        ASSERT_FALSE(r) << c.name;
        // Only a part is compared, so the rest of the message may change as long as it still names
        // the key or the value at fault.
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.name << ": " << r.error().message;
        // The message must stay on one line, even where the faulty value itself contains line
        // breaks, as the certificate placeholder does.
        EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << c.name;
    }
}

// The counterpart of the fault table: neighbouring forms that must not be refused. A lone port is
// a fault there, while 443:443, a range of one port, loads here.
TEST_F(Docs, FormsTheEngineAcceptsLoad) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    } cases[] = {
        {"seconds", [](json& d) { hopping(d, {"20000:30000"}, "30s"); }},
        {"a fraction of a minute", [](json& d) { hopping(d, {"20000:30000"}, "1.5m"); }},
        {"compound units", [](json& d) { hopping(d, {"20000:30000"}, "1h30m"); }},
        {"milliseconds and a fractional compound", [](json& d) { hopping(d, {"443:443", "8443:8443"}, "2m30.5s"); }},
        {"no interval: the engine's default", [](json& d) {
             // The empty interval that hopping() writes would be refused, so it is taken out again
             // to leave the key absent.
             hopping(d, {"20000:30000"}, "");
             d["outbounds"][0].erase("hop_interval");
         }},
        {"a certificate as one text", [](json& d) { d["outbounds"][0]["tls"]["certificate"] = {testCertificate()}; }},
        {"a certificate as its lines", [](json& d) {
             json lines = json::array();
             // Trimmed before the split, since the newline at the file's end would otherwise add
             // an empty last line.
             for (const auto& l : split(trimSpace(testCertificate()), '\n')) lines.push_back(l);
             d["outbounds"][0]["tls"]["certificate"] = lines;
         }},
        {"update interval in hours", [](json& d) { d["route"]["rule_set"][1]["update_interval"] = "24h"; }},
    };
    for (const auto& c : cases) {
        json d = test::sessionDocument(opt);
        c.edit(d);
        auto r = parseConfig(d.dump());
        // EXPECT lets the remaining forms run after one fails, so a single run shows all that are
        // refused.
        EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    }
}

TEST_F(Docs, LocalRuleSetFileIsChecked) {
    // Replaces the valid file from SetUp(). The document itself stays correct, so the error can
    // only come from the file's content: a pattern with an unclosed bracket here, then an unknown
    // key, then 100000 open brackets.
    test::writeFile(dir / "foreign-vpn.json", R"({"version":3,"rules":[{"process_path_regex":["("]}]})");
    auto r = parseConfig(test::sessionDocument(opt).dump());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("bad pattern"), std::string::npos) << r.error().message;
    test::writeFile(dir / "foreign-vpn.json", R"({"version":3,"rules":[{"process_name":["x"]}]})");
    r = parseConfig(test::sessionDocument(opt).dump());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("unknown key"), std::string::npos) << r.error().message;
    test::writeFile(dir / "foreign-vpn.json", std::string(100000, '['));
    r = parseConfig(test::sessionDocument(opt).dump());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("nests too deeply"), std::string::npos) << r.error().message;
}

TEST(ConfigText, NotJsonIsOneLine) {
    // The text stops where a value should begin. The whole message is compared, so no parser
    // detail may be added to it.
    auto r = parseConfig("{\"log\": ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "configuration is not valid JSON");
}

// The size and depth limits have to act before the JSON parser does. The million brackets are
// never closed, so a parser run first would report invalid JSON instead of the depth.
TEST(ConfigText, OversizedOrDeepDocumentsAreRefusedUnparsed) {
    struct Case {
        const char* name;
        // The oversized text is valid JSON whose one string already has kMaxDocumentBytes
        // characters; the text around it takes it over the limit.
        std::string text;
        const char* want;
    } cases[] = {
        {"nested past the limit", std::string(200, '[') + std::string(200, ']'), "configuration nests deeper than 32 levels"},
        {"nested a million deep", std::string(1000000, '['), "configuration nests deeper than 32 levels"},
        {"too large", "{\"log\":{\"level\":\"" + std::string(kMaxDocumentBytes, 'x') + "\"}}", "configuration is larger than"},
    };
    for (const auto& c : cases) {
        auto r = parseConfig(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.name << ": " << r.error().message;
    }
    test::TempDir dir;
    // One byte over the limit. The spaces aren't a JSON document, so the expected message also
    // shows that the size is checked first.
    test::writeFile(dir / "big.json", std::string(kMaxDocumentBytes + 1, ' '));
    auto r = loadConfig(dir / "big.json");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("larger than"), std::string::npos) << r.error().message;
    // A pipe in a file's place is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    r = loadConfig(dir / "pipe");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos) << r.error().message;
}

// Documents the system generates for the engine, kept as golden files by the
// configuration's own tests: every one of them must load.
TEST(Goldens, EveryGoldenDocumentLoads) {
    std::filesystem::path dir = std::filesystem::path(test::sourceDir()) / "tests/tunnel/golden";
    // A tree without the folder skips the test instead of failing it.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no golden documents in " << dir;
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        std::string text = test::readFile(e.path().string());
        // With exceptions turned off, bad text gives a discarded value, which the next line passes
        // over.
        auto j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.contains("outbounds")) continue;  // not an engine document
        // Local rule sets point into the service's folder; read them from a copy here.
        test::TempDir tmp;
        if (j.contains("route") && j["route"].contains("rule_set"))
            for (auto& rs : j["route"]["rule_set"])
                if (rs.value("type", "") == "local") {
                    // Keeps only the file name, so a path such as /a/b/foreign-vpn.json becomes
                    // foreign-vpn.json in tmp. That folder lasts until the end of this pass, after
                    // parseConfig() has read the file.
                    std::string p = tmp / std::filesystem::path(rs.value("path", "set.json")).filename().string();
                    test::writeFile(p, test::foreignVpnFile());
                    // rs refers into j, so the new path is part of the text dumped below.
                    rs["path"] = p;
                }
        auto r = parseConfig(j.dump());
        EXPECT_TRUE(r) << e.path() << ": " << (r ? "" : r.error().message);
        // Counts only the documents that reached the parser, so a folder with none of them is
        // reported as skipped, not as passed.
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "no engine documents among the goldens";
}
