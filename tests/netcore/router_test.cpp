/*
 * Checks how connections are routed, against whole configuration documents. Test helpers build a
 * session, API or archive document, parseConfig() turns its JSON text into a Config, and a Router
 * built on that is asked through decide() about hand-made ConnMeta values. When decide() answers
 * needSniff, the caller hands the first bytes to sniff(), which fills in the ConnMeta, and then
 * calls decide() again from the returned nextRule. The last test feeds sniff() a TLS handshake
 * directly, without a router.
 */
#include <gtest/gtest.h>

#include "netcore/router.h"
#include "netcore/sniff.h"
#include "tests/netcore/documents.h"
#include "tests/support/paths.h"

using namespace velor;
using namespace velor::netcore;

namespace {

struct Routing : ::testing::Test {
    test::TempDir dir;
    std::optional<Config> cfg;
    void load(test::SessionOptions o) {
        test::writeFile(dir / "foreign-vpn.json", test::foreignVpnFile());
        // The fixture's directory replaces any stateDir the test has set; the options come by
        // value, so the caller's copy is not touched.
        o.stateDir = dir.path();
        auto r = parseConfig(test::sessionDocument(o).dump());
        ASSERT_TRUE(r) << r.error().message;
        cfg = std::move(*r);
    }
};

ConnMeta meta(const std::string& inbound, const std::string& host, int port, const std::string& network = "tcp") {
    ConnMeta m;
    m.inbound = inbound;
    m.host = host;
    m.port = port;
    m.network = network;
    return m;
}

}  // namespace

TEST_F(Routing, SessionRulesFirstMatchWins) {
    test::SessionOptions o;
    // The channels are known by position as ch0 and ch1, and each has its own inbound, check-ch0
    // and check-ch1.
    o.channels = {test::TestChannel{}, test::TestChannel{}};
    o.corp = {{{"corp.example"}, "10.0.0.53"}};
    load(o);
    Router r(*cfg);
    struct Case {
        ConnMeta m;
        std::string outbound, host;
        int port;
    } cases[] = {
        // Check entries go through their own channel to the far side's probe port.
        {meta("check-ch1", "203.0.113.1", 80), "ch1", "127.0.0.1", 40480},
        {meta("check-ch0", "example.org", 443), "ch0", "127.0.0.1", 40480},
        // The probe target given as a name that is an IP literal still matches the prefix.
        {meta("in", "203.0.113.1", 80), "net", "127.0.0.1", 40480},
        {meta("in", "192.168.1.20", 8080), "direct", "192.168.1.20", 8080},
        {meta("in", "127.0.0.1", 9000), "direct", "127.0.0.1", 9000},
        {meta("in", "fe80::1", 22), "direct", "fe80::1", 22},
        {meta("in", "mail.example.org", 587), "uplink", "mail.example.org", 587},
        {meta("in", "198.51.100.20", 25), "uplink", "198.51.100.20", 25},
        {meta("in", "198.51.100.20", 5060, "udp"), "uplink", "198.51.100.20", 5060},
        {meta("in", "198.51.100.20", 5060, "tcp"), "net", "198.51.100.20", 5060},
        {meta("in", "intranet.corp.example", 443), "direct", "intranet.corp.example", 443},
        {meta("in", "corp.example.org", 443), "net", "corp.example.org", 443},
        // A name is not resolved for address rules.
        {meta("in", "localhost.example", 80), "net", "localhost.example", 80},
        {meta("in", "198.51.100.20", 443), "net", "198.51.100.20", 443},
    };
    for (const auto& c : cases) {
        Decision d = r.decide(c.m);
        // Sniffing gets no bytes here, so it can add no name and the second call must decide
        // without one. That call resumes at nextRule instead of asking the same question again.
        if (d.kind == Decision::needSniff) {
            ConnMeta m = c.m;
            sniff("", m);
            d = r.decide(m, d.nextRule);
        }
        ASSERT_EQ(d.kind, Decision::route) << c.m.inbound << " " << c.m.host;
        EXPECT_EQ(d.outbound, c.outbound) << c.m.inbound << " " << c.m.host << ":" << c.m.port;
        EXPECT_EQ(d.host, c.host) << c.m.host;
        EXPECT_EQ(d.port, c.port) << c.m.host;
    }
}

TEST_F(Routing, SniffIsAskedForOnlyWhenItCanDecide) {
    test::SessionOptions o;
    load(o);
    Router r(*cfg);
    // Without corporate domains only DNS on port 53 depends on what sniffing finds.
    EXPECT_EQ(r.decide(meta("in", "198.51.100.20", 443)).kind, Decision::route);
    Decision d = r.decide(meta("in", "198.51.100.20", 53));
    ASSERT_EQ(d.kind, Decision::needSniff);
    ConnMeta m = meta("in", "198.51.100.20", 53);
    // DNS over TCP puts a two-byte length first: 0x001d is 29, the 12-byte header plus the 17-byte
    // question for example.org. The explicit sizes keep the zero bytes, at which a plain literal
    // would end. The literal is split after \x07 because the "e" of "example" would otherwise be
    // read as another hex digit.
    std::string query = std::string("\x00\x1d", 2) + std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                        std::string("\x07" "example\x03" "org\x00\x00\x01\x00\x01", 17);
    sniff(query, m);
    EXPECT_EQ(m.protocol, "dns");
    EXPECT_EQ(r.decide(m, d.nextRule).kind, Decision::hijackDns);

    test::SessionOptions corp;
    corp.corp = {{{"corp.example"}, "10.0.0.53"}};
    load(corp);
    Router rc(*cfg);
    d = rc.decide(meta("in", "198.51.100.20", 80));
    ASSERT_EQ(d.kind, Decision::needSniff);
    m = meta("in", "198.51.100.20", 80);
    // The address itself lies outside the local ranges, so the direct route expected below can
    // only come from the Host name, which must match corp.example although a port follows it.
    sniff("GET / HTTP/1.1\r\nHost: wiki.corp.example:80\r\n\r\n", m);
    EXPECT_EQ(m.protocol, "http");
    d = rc.decide(m, d.nextRule);
    EXPECT_EQ(d.outbound, "direct");
    // A name asked for by the client needs no sniffing for name rules.
    EXPECT_EQ(rc.decide(meta("in", "wiki.corp.example", 80)).outbound, "direct");
}

TEST_F(Routing, StrictDocumentSendsOnlyTheLanDirect) {
    test::SessionOptions o;
    o.strict = true;
    load(o);
    Router r(*cfg);
    EXPECT_EQ(r.decide(meta("in", "10.1.2.3", 80)).outbound, "direct");
    EXPECT_EQ(r.decide(meta("in", "fd00::5", 80)).outbound, "direct");
    EXPECT_EQ(r.decide(meta("in", "100.64.0.1", 80)).outbound, "net");  // the shared range stays in the tunnel
    // In the session test above, without strict, this same address and port went to uplink.
    EXPECT_EQ(r.decide(meta("in", "198.51.100.20", 25)).outbound, "net");
}

TEST(RoutingApi, ApiAndArchiveRulesNeedEveryCondition) {
    auto api = parseConfig(test::apiDocument(test::TestChannel{}, 30000, "s", "").dump());
    ASSERT_TRUE(api) << api.error().message;
    Router r(*api);
    EXPECT_EQ(r.decide(meta("api", "127.0.0.1", 40482)).outbound, "center");
    EXPECT_EQ(r.decide(meta("api", "127.0.0.1", 40480)).outbound, "block");
    EXPECT_EQ(r.decide(meta("api", "127.0.0.2", 40482)).outbound, "block");
    EXPECT_EQ(r.decide(meta("api", "localhost", 40482)).outbound, "block");

    auto arc = parseConfig(test::archiveDocument(test::TestChannel{}, 30001, "s", "", "cdn.example").dump());
    ASSERT_TRUE(arc) << arc.error().message;
    Router a(*arc);
    EXPECT_EQ(a.decide(meta("update", "cdn.example", 443)).outbound, "personal");
    // Letter case and a trailing dot do not count in a name, but a subdomain is a different one.
    EXPECT_EQ(a.decide(meta("update", "CDN.Example.", 443)).outbound, "personal");
    EXPECT_EQ(a.decide(meta("update", "x.cdn.example", 443)).outbound, "block");
    EXPECT_EQ(a.decide(meta("update", "cdn.example", 80)).outbound, "block");
}

TEST(Sniffing, TlsServerNameFromClientHello) {
    // A minimal ClientHello carrying the server name "node.example".
    auto u16 = [](size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
    std::string name = "node.example";
    // The message is built from the inside out because each layer starts with the length of what
    // it holds. For the 12-byte name the list length is 15, the extension data 17 bytes and the
    // whole record 73. Zero bytes are added as std::string(1, '\0'), since a "\0" literal would
    // append nothing.
    std::string sni = u16(name.size() + 3) + std::string(1, '\0') + u16(name.size()) + name;
    std::string ext = u16(0) + u16(sni.size()) + sni;
    std::string body = "\x03\x03" + std::string(32, 'r') + std::string(1, '\0') + u16(2) + "\x13\x01" + "\x01" + std::string(1, '\0') +
                       u16(ext.size()) + ext;
    std::string hs = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
    std::string rec = "\x16\x03\x01" + u16(hs.size()) + hs;
    ConnMeta m;
    m.host = "198.51.100.20";
    m.port = 443;
    sniff(rec, m);
    EXPECT_EQ(m.protocol, "tls");
    EXPECT_EQ(m.sniffedDomain, "node.example");
    // Cut short, it is still TLS but without a name.
    ConnMeta cut;
    cut.host = "198.51.100.20";
    // Thirty bytes cover the record header (5), the handshake header (4) and 21 bytes of the body,
    // so the cut falls inside the 32 random bytes, well before the extensions.
    sniff(rec.substr(0, 30), cut);
    EXPECT_EQ(cut.protocol, "tls");
    EXPECT_EQ(cut.sniffedDomain, "");
}
