// The signed server list: envelope and body decoding, the verifier's steps in
// their order, the CA check and the derivation of the node and trial channels.
#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "helper/account/bootstrap.h"
#include "tests/account/bootstrap_fixture.h"

namespace velor {
namespace {

using test::BootstrapTest;
using test::kNow;
using test::SignedBootstrapFiles;
using test::TestBootstrap;
using test::TestBootstrapNode;

// Each text belongs to one stage of the checks, so the text a row expects also tells which stage
// refused it. kCAText is for a CA whose PEM form is wrong, kCAInvalid for a readable block whose
// certificate is not acceptable.
const std::string kListDamaged = "повреждён начальный список серверов";
const std::string kListUnsigned = "подпись начального списка не подтверждена";
const std::string kStale = "начальный список устарел или повреждён";
const std::string kFingerprint = "повреждён отпечаток центра";
const std::string kCAText = "повреждён сертификат центра";
const std::string kCAInvalid = "сертификат центра не действителен";

TEST_F(BootstrapTest, TheTestBuildTrustsBothTestKeysInOrder) {
    // Vectors compare element by element, so swapped keys or an additional one would fail too.
    EXPECT_EQ(bootstrapKeys(), (std::vector<std::string>{test::testBootstrapPublicKey(1), test::testBootstrapPublicKey(2)}));
}

// Each case breaks one step with everything before it intact, or two steps to
// show which is looked at first. An empty error means the list verifies.
TEST_F(BootstrapTest, VerifierStepsInTheirOrder) {
    using Edit = std::function<void(TestBootstrap&)>;
    using Tamper = std::function<void(SignedBootstrapFiles&)>;
    // The last three members have defaults, so most rows can leave them out. A row that writes {}
    // for keys gets an empty list and not the default from bootstrapKeys().
    struct Case {
        const char* name;
        Edit edit;
        Tamper tamper;  // after signing
        std::string error;
        int key = 1;
        int64_t minimum = 0;
        std::vector<std::string> keys = bootstrapKeys();
    };
    // Replaces the node list with n nodes that differ in their ids, n0, n1 and so on. The bounds
    // are 1 and 32: 0 and 33 are refused as stale.
    auto nodes = [](size_t n) {
        return [n](TestBootstrap& b) {
            b.nodes.clear();
            for (size_t i = 0; i < n; ++i) {
                TestBootstrapNode node;
                node.nodeID = "n" + std::to_string(i);
                b.nodes.push_back(node);
            }
        };
    };
    // Pads the signed body with white space to an exact size, and signs again.
    auto sized = [](size_t size) {
        // size must not be below the current body length, because the subtraction is unsigned and
        // would wrap to a huge count. The new signing makes the size the only thing that can be
        // refused.
        return [size](SignedBootstrapFiles& f) {
            f.body.append(size - f.body.size(), ' ');
            f = test::signBootstrap(f.body);
        };
    };
    // Puts a body of its own in place of the one built from the TestBootstrap and signs it.
    // Without a good signature the verifier would stop before decoding, and the decoder's messages
    // would not be seen.
    auto raw = [](std::string body) { return [body](SignedBootstrapFiles& f) { f = test::signBootstrap(body); }; };
    const std::string key2 = test::testBootstrapPublicKey(2);
    // The order shown is: sizes of body and signature, signature, decoding, then serial, issue
    // time and node count, fingerprint, CA, and last the nodes' channels. Rows named "before"
    // break two stages and expect the text of the earlier one. For the issue time, kNow + 300
    // passes and kNow + 301 is stale, while a time far in the past is accepted, as the age of a
    // list is not limited.
    const std::vector<Case> cases = {
        {"as made", {}, {}, ""},
        {"body at the limit", {}, sized(kMaxBootstrapBody), ""},
        {"body one byte past the limit", {}, sized(kMaxBootstrapBody + 1), kListDamaged},
        {"signature of 63 bytes, no key tried", {}, [](auto& f) { f.signature.pop_back(); }, kListDamaged, 1, 0, {}},
        {"signature of 65 bytes", {}, [](auto& f) { f.signature += 'x'; }, kListDamaged},
        {"oversized body before a bad signature", {}, [](auto& f) { f.body.assign(kMaxBootstrapBody + 1, ' '); }, kListDamaged},
        {"signed by the second key", {}, {}, "", 2},
        {"second key alone given", {}, {}, "", 2, 0, {key2}},
        {"first key's signature with only the second key", {}, {}, kListUnsigned, 1, 0, {key2}},
        {"body changed after signing", {}, [](auto& f) { f.body += ' '; }, kListUnsigned},
        {"signature over the body without the prefix", {}, [](auto& f) { f.signature = test::signMessage(f.body); }, kListUnsigned},
        {"not an object", {}, raw("[]"), "bootstrap: expected an object, got an array"},
        {"not JSON", {}, raw("{\"serial\":"), "*"},
        {"serial as text", {}, raw(R"({"serial":"1"})"), "serial: expected an integer, got a string"},
        {"fractional serial", {}, raw(R"({"serial":1.0})"), "serial: expected an integer, got a fractional number"},
        {"serial past 64 bits", {}, raw(R"({"serial":9223372036854775808})"), "serial: integer out of range"},
        {"node port as text", {}, raw(R"({"nodes":[{"port":"443"}]})"), "nodes[0].port: expected an integer, got a string"},
        {"node that is not an object", {}, raw(R"({"nodes":[null]})"), "nodes[0]: expected an object, got null"},
        {"server ports not a list", {}, raw(R"({"nodes":[{"server_ports":"1:2"}]})"),
         "nodes[0].server_ports: expected an array, got a string"},
        {"nesting too deep", {}, raw("{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}"), "json too deep"},
        {"serial 0", [](auto& b) { b.serial = 0; }, {}, kStale},
        {"serial below the minimum", [](auto& b) { b.serial = 4; }, {}, kStale, 1, 5},
        {"serial equal to the minimum", [](auto& b) { b.serial = 5; }, {}, "", 1, 5},
        {"issued_at 0", [](auto& b) { b.issuedAt = 0; }, {}, kStale},
        {"issued_at 300 s ahead", [](auto& b) { b.issuedAt = kNow + 300; }, {}, ""},
        {"issued_at 301 s ahead", [](auto& b) { b.issuedAt = kNow + 301; }, {}, kStale},
        {"issued long ago", [](auto& b) { b.issuedAt = 1; }, {}, ""},
        {"no nodes", nodes(0), {}, kStale},
        {"32 nodes", nodes(32), {}, ""},
        {"33 nodes", nodes(33), {}, kStale},
        {"stale before a bad fingerprint", [](auto& b) { b.serial = 0; b.fingerprint = "x"; }, {}, kStale},
        {"fingerprint of 63 digits", [](auto& b) { b.fingerprint.pop_back(); }, {}, kFingerprint},
        {"fingerprint of 31 bytes", [](auto& b) { b.fingerprint.resize(62); }, {}, kFingerprint},
        {"fingerprint of 33 bytes", [](auto& b) { b.fingerprint += "aa"; }, {}, kFingerprint},
        {"fingerprint not hexadecimal", [](auto& b) { b.fingerprint[10] = 'g'; }, {}, kFingerprint},
        {"fingerprint in capitals", [](auto& b) { b.fingerprint = std::string(64, 'F'); }, {}, ""},
        {"bad fingerprint before a bad CA", [](auto& b) { b.fingerprint = ""; b.channelCA = ""; }, {}, kFingerprint},
        {"no CA", [](auto& b) { b.channelCA = ""; }, {}, kCAText},
        {"bad CA before a bad node", [](auto& b) { b.channelCA = ""; b.nodes[0].address = "10.0.0.1"; }, {}, kCAText},
        {"node on a private address", [](auto& b) { b.nodes[0].address = "10.0.0.1"; }, {}, "недопустимый адрес сервера"},
        {"second node's channel refused",
         [](auto& b) {
             // The first node stays good and the second has no transport, so a verifier that
             // looked at the first node alone would pass this list.
             TestBootstrapNode n;
             n.nodeID = "n2";
             n.transport = "";
             b.nodes.push_back(n);
         },
         {}, "неподдерживаемая обфускация"},
        {"node with ranges gets the default interval", [](auto& b) { b.nodes[0].serverPorts = {"20000:30000"}; }, {}, ""},
        {"node with a bad interval", [](auto& b) { b.nodes[0].serverPorts = {"20000:30000"}; b.nodes[0].hopInterval = "2h"; },
         {}, "неверный интервал смены портов"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestBootstrap b = good();
        if (c.edit) c.edit(b);
        // edit runs before signing and is covered by the signature. tamper runs after it, so its
        // change breaks the signature unless the lambda signs again, as sized and raw do.
        SignedBootstrapFiles f = test::makeBootstrap(b, c.key);
        if (c.tamper) c.tamper(f);
        auto r = verifyBootstrap(envelope(f), c.minimum, c.keys);
        // A star stands for any non-empty message. It is used for malformed JSON, where the
        // wording is the parser's.
        if (c.error == "*") {
            ASSERT_FALSE(r);
            EXPECT_FALSE(r.error().message.empty());
        } else if (test::expectOutcome(r, c.error, c.name) && c.error.empty()) {
            // b still describes the body in rows that succeed: the padding of sized adds white
            // space alone, and the rows using raw all expect an error.
            EXPECT_EQ(r->Serial, b.serial);
            EXPECT_EQ(r->Nodes.size(), b.nodes.size());
        }
    }
}

// Calls the decoder directly, with no signature or range checks, to compare the fields one by one
// with what the signer wrote.
TEST_F(BootstrapTest, DecodedBodyKeepsTheSignersValuesAndIgnoresTheRest) {
    TestBootstrap b = good();
    b.serial = 7;
    b.pool = "paid";
    b.nodes[0].serverPorts = {"20000:20100", "443:443"};
    b.nodes[0].hopInterval = "45s";
    b.nodes[0].transport = "gecko";
    b.nodes[0].geckoMin = 100;
    b.nodes[0].geckoMax = 1200;
    auto j = b.json();
    // A key unknown to the decoder, here at the top and below in a node, must not fail the list.
    // That lets a newer signer add fields without shutting out this reader.
    j["future_key"] = {{"nested", true}};
    j["nodes"][0]["weight"] = 3;
    // Null has to end up as the empty string that closes the node expected below, not as a type
    // error.
    j["nodes"][0]["guest_password"] = nullptr;  // null: absent
    auto r = decodeBootstrap(j.dump());
    ASSERT_TRUE(r) << r.error().message;
    bootstrap want;
    want.Serial = 7;
    want.IssuedAt = kNow - 60;
    want.Pool = "paid";
    want.ChannelCA = caPEM;
    want.Fingerprint = std::string(64, 'a');
    want.Nodes = {{"trial-1", "198.51.100.10", "node.test.velor.example", "gecko", 443, {"20000:20100", "443:443"}, "45s",
                   "test-obfs-password", 100, 1200, ""}};
    EXPECT_EQ(*r, want);
}

TEST_F(BootstrapTest, EnvelopeIsStrictStandardBase64BothWays) {
    // The length 4 is given because the body starts with a zero byte, at which a plain C string
    // would end. Zero and 0xff also show that the body is carried as bytes and need not be text.
    signedBootstrap env{std::string("\x00\xff{}", 4), std::string(64, '\x01')};
    std::string text = encodeSignedBootstrap(env);
    // Traced by hand: the bytes 00 ff 7b give AP97, and the last byte 7d gives fQ with two padding
    // signs. The whole text is compared, so the key order and the absence of blanks are fixed as
    // well.
    EXPECT_EQ(text, R"({"body":"AP97fQ==","signature":")" + base64Encode(env.Signature) + "\"}");
    auto back = decodeSignedBootstrap(std::string_view(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, env);
    // The same object as the command field carries it.
    auto field = decodeSignedBootstrap(nlohmann::ordered_json::parse(text));
    // Decoding has two overloads, one for text and one for a parsed JSON value. Both must give the
    // same envelope.
    ASSERT_TRUE(field);
    EXPECT_EQ(*field, env);

    // The refused forms are missing padding, a blank inside, the URL-safe alphabet with - and _, a
    // value that is not a string, and a top level that is not an object. The message names the
    // member at fault.
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"body":"AP97fQ","signature":""})", "bootstrap.body: not standard Base64"},
        {R"({"body":"AP97 fQ==","signature":""})", "bootstrap.body: not standard Base64"},
        {R"({"body":"","signature":"-_8="})", "bootstrap.signature: not standard Base64"},
        {R"({"body":1,"signature":""})", "bootstrap.body: expected a string, got an integer"},
        {R"([])", "bootstrap: expected an object, got an array"},
    };
    for (const auto& c : cases) {
        // The explicit string_view selects the overload that parses text; a bare C string could
        // also convert to a JSON value.
        auto r = decodeSignedBootstrap(std::string_view(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // Missing or null members are empty, which the verifier refuses by size.
    auto empty = decodeSignedBootstrap(std::string_view(R"({"body":null})"));
    // Decoding succeeds here although both members are empty. The refusal comes one step later,
    // where a signature of 0 bytes is not the required 64, so a caller must not take a decoded
    // envelope for a verified one.
    ASSERT_TRUE(empty);
    EXPECT_EQ(verifyBootstrap(*empty, 0, bootstrapKeys()).error().message, kListDamaged);
}

TEST_F(BootstrapTest, CertificateAuthorityDefects) {
    using C = test::TestCA::Constraints;
    // One hour to either side of the manual clock's time, so certificates made with this window
    // are valid throughout the test.
    const test::CertWindow now{kNow - 3600, kNow + 3600};
    const std::string valid = ca.issueCertificate(now);
    // A second good certificate, used to show that a block after the first is refused even when it
    // is valid by itself.
    const std::string second = ca.issueCertificate(now);
    std::string trusted = valid;
    for (auto* marker : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
        std::string m(marker);
        // Keeps the first word with its blank and changes the label, so "BEGIN CERTIFICATE"
        // becomes "BEGIN TRUSTED CERTIFICATE". The Base64 between the markers is untouched, so the
        // label alone causes the refusal.
        trusted.replace(trusted.find(m), m.size(), m.substr(0, m.find(' ') + 1) + "TRUSTED CERTIFICATE");
    }
    // A well-formed PEM block of another kind, to show that the label is checked and not just the
    // PEM form.
    std::string key = ca.issue({"x.test"}).keyPEM;
    struct Case {
        const char* name;
        std::string pem;
        std::string error;
    };
    // The rules shown: exactly one CERTIFICATE block, its BEGIN at the start of a line, text
    // allowed before it but just white space after it. The certificate must be a CA by its basic
    // constraints. Both ends of the validity period count as valid: a start at kNow passes and one
    // at kNow + 1 does not; an end at kNow passes and one at kNow - 1 does not.
    const std::vector<Case> cases = {
        {"a CA valid now", valid, ""},
        {"the root itself", caPEM, ""},
        {"white space around it", "\n\n" + valid + " \n\t\n", ""},
        {"indented BEGIN line", "  " + valid, kCAText},
        {"text before the block", "channel ca:\n" + valid, ""},
        {"empty", "", kCAText},
        {"no PEM at all", "not a certificate", kCAText},
        {"a key instead", key, kCAText},
        {"TRUSTED CERTIFICATE", trusted, kCAText},
        {"a second block after it", valid + second, kCAText},
        {"text after it", valid + "x", kCAText},
        {"base64 that is not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", kCAInvalid},
        {"not a CA", ca.issueCertificate(now, C::notCA), kCAInvalid},
        {"no basic constraints", ca.issueCertificate(now, C::none), kCAInvalid},
        {"not valid yet", ca.issueCertificate({kNow + 1, kNow + 3600}), kCAInvalid},
        {"expired", ca.issueCertificate({kNow - 3600, kNow - 1}), kCAInvalid},
        {"starting this second", ca.issueCertificate({kNow, kNow + 3600}), ""},
        {"ending this second", ca.issueCertificate({kNow - 3600, kNow}), ""},
    };
    for (const auto& c : cases) {
        // No time is passed in. validateCA reads the process clock, which the fixture has set to
        // kNow, so the windows above are measured against that.
        auto st = validateCA(c.pem);
        test::expectOutcome(st, c.error, c.name);
    }
}

// Time moves on the process clock: a stored list stops verifying once its CA
// expires, without any file changing.
TEST_F(BootstrapTest, AListStopsVerifyingWhenItsCAExpires) {
    TestBootstrap b = good();
    // The end is kNow + 3600, much earlier than that of the fixture's own CA, so a short step of
    // the clock is enough to pass it.
    b.channelCA = ca.issueCertificate({kNow - 3600, kNow + 3600});
    auto env = envelope(test::makeBootstrap(b));
    // Must succeed first, or the failure below would not prove that time was the cause.
    ASSERT_TRUE(verifyBootstrap(env, 0, bootstrapKeys()));
    // 3601 and not 3600, because the final second still counts as valid. The same envelope is
    // verified again, so nothing but the clock has changed.
    clock.advance(std::chrono::seconds(3601));
    EXPECT_EQ(verifyBootstrap(env, 0, bootstrapKeys()).error().message, kCAInvalid);
}

// Each row changes a channel that passes and compares the exact message. As the first failing step
// decides the message, rows with two defects pin the order of the steps.
TEST_F(BootstrapTest, ChannelCheckStepsInTheirOrder) {
    using Edit = std::function<void(Channel&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string error;
    };
    const std::string addr = "недопустимый адрес сервера";
    const std::string bad = "повреждён канал центра";
    const std::string obfs = "неподдерживаемая обфускация";
    const std::string sizes = "неверные размеры пакетов";
    const std::string many = "слишком много диапазонов портов";
    const std::string range = "неверный диапазон портов";
    const std::string hop = "неверный интервал смены портов";
    // Takes the address by value and returns the edit, so a temporary string in the table does not
    // dangle.
    auto server = [](std::string s) { return [s](Channel& c) { c.Server = s; }; };
    // The interval defaults to a valid 30s because ranges without one are refused. Otherwise a row
    // meant to pass would fail on its interval.
    auto ports = [](std::vector<std::string> p, std::string interval = "30s") {
        return [p, interval](Channel& c) {
            c.ServerPorts = p;
            c.HopInterval = interval;
        };
    };
    // The order is address, basic fields, transport, CA, gecko sizes, number of ranges, form of
    // the ranges, interval. Limits are tested on both sides: an id of 160 bytes passes and 161
    // does not, eight ranges pass and nine do not. Intervals run from 1s to 1h inclusive, so 999ms
    // and 1h0m1s, which is 3601 s, are refused, while 1.5m and 1m30s both mean 90 s and pass. An
    // IPv4-mapped address is judged by the IPv4 address inside it.
    const std::vector<Case> cases = {
        {"as made", {}, ""},
        {"IPv6 documentation address", server("2001:db8::7"), ""},
        {"shared address space", server("100.64.0.1"), ""},
        {"IPv4-mapped public address", server("::ffff:198.51.100.7"), ""},
        {"host name", server("node.example"), addr},
        {"10.0.0.1", server("10.0.0.1"), addr},
        {"172.16.0.1", server("172.16.0.1"), addr},
        {"192.168.1.1", server("192.168.1.1"), addr},
        {"127.0.0.1", server("127.0.0.1"), addr},
        {"169.254.1.1", server("169.254.1.1"), addr},
        {"0.0.0.0", server("0.0.0.0"), addr},
        {"multicast", server("224.0.0.1"), addr},
        {"broadcast", server("255.255.255.255"), addr},
        {"fe80::1", server("fe80::1"), addr},
        {"::1", server("::1"), addr},
        {"::", server("::"), addr},
        {"fc00::1", server("fc00::1"), addr},
        {"ff02::1", server("ff02::1"), addr},
        {"IPv4-mapped private address", server("::ffff:10.0.0.1"), addr},
        {"address with a zone", server("fe80::1%en0"), addr},
        {"address with a blank", server("198.51.100.7 "), addr},
        {"address with a port", server("198.51.100.7:443"), addr},
        {"empty address", server(""), addr},
        {"bad address before a bad type", [](Channel& c) { c.Server = "10.0.0.1"; c.Type = "tls"; }, addr},
        {"empty id", [](Channel& c) { c.ID = ""; }, bad},
        {"id of 160 bytes", [](Channel& c) { c.ID = std::string(160, 'i'); }, ""},
        {"id of 161 bytes", [](Channel& c) { c.ID = std::string(161, 'i'); }, bad},
        {"empty SNI", [](Channel& c) { c.SNI = ""; }, bad},
        {"SNI of 253 bytes", [](Channel& c) { c.SNI = std::string(253, 's'); }, ""},
        {"SNI of 254 bytes", [](Channel& c) { c.SNI = std::string(254, 's'); }, bad},
        {"SNI with a slash", [](Channel& c) { c.SNI = "a/b"; }, bad},
        {"SNI with a backslash", [](Channel& c) { c.SNI = "a\\b"; }, bad},
        {"SNI with NUL", [](Channel& c) { c.SNI = std::string("a\0b", 3); }, bad},
        {"SNI with CR", [](Channel& c) { c.SNI = "a\rb"; }, bad},
        {"SNI with LF", [](Channel& c) { c.SNI = "a\nb"; }, bad},
        {"type tls", [](Channel& c) { c.Type = "tls"; }, bad},
        {"port 0", [](Channel& c) { c.Port = 0; }, bad},
        {"port 65535", [](Channel& c) { c.Port = 65535; }, ""},
        {"port 65536", [](Channel& c) { c.Port = 65536; }, bad},
        {"empty password", [](Channel& c) { c.Password = ""; }, bad},
        {"password of 512 bytes", [](Channel& c) { c.Password = std::string(512, 'p'); }, ""},
        {"password of 513 bytes", [](Channel& c) { c.Password = std::string(513, 'p'); }, bad},
        {"empty obfuscation password", [](Channel& c) { c.ObfsPassword = ""; }, bad},
        {"obfuscation password of 513 bytes", [](Channel& c) { c.ObfsPassword = std::string(513, 'o'); }, bad},
        {"bad field before a bad transport", [](Channel& c) { c.Port = 0; c.Transport = ""; }, bad},
        {"empty transport", [](Channel& c) { c.Transport = ""; }, obfs},
        {"unknown transport", [](Channel& c) { c.Transport = "obfs4"; }, obfs},
        {"gecko", [](Channel& c) { c.Transport = "gecko"; }, ""},
        {"bad transport before a bad CA", [](Channel& c) { c.Transport = ""; c.Certificate = ""; }, obfs},
        {"no CA", [](Channel& c) { c.Certificate = ""; }, kCAText},
        {"bad CA before bad sizes", [](Channel& c) { c.Certificate = ""; c.GeckoMin = -1; }, kCAText},
        {"negative gecko minimum", [](Channel& c) { c.GeckoMin = -1; }, sizes},
        {"gecko maximum past 65535", [](Channel& c) { c.GeckoMax = 65536; }, sizes},
        {"gecko maximum below the minimum", [](Channel& c) { c.GeckoMin = 200; c.GeckoMax = 100; }, sizes},
        {"gecko minimum without a maximum", [](Channel& c) { c.GeckoMin = 200; }, ""},
        {"sizes checked for salamander too", [](Channel& c) { c.GeckoMax = 70000; }, sizes},
        {"bad sizes before many ranges", [](Channel& c) { c.GeckoMin = -1; c.ServerPorts.assign(9, "1:2"); }, sizes},
        {"eight ranges", ports(std::vector<std::string>(8, "20000:20010")), ""},
        {"nine ranges", ports(std::vector<std::string>(9, "20000:20010")), many},
        {"many ranges before a bad one", ports(std::vector<std::string>(9, "443")), many},
        {"single port", ports({"443"}), range},
        {"single port range", ports({"443:443"}), ""},
        {"full range", ports({"1:65535"}), ""},
        {"low 0", ports({"0:10"}), range},
        {"high past 65535", ports({"1:65536"}), range},
        {"low above high", ports({"10:5"}), range},
        {"three numbers", ports({"1:2:3"}), range},
        {"signed number", ports({"+1:5"}), range},
        {"missing low", ports({":5"}), range},
        {"missing high", ports({"5:"}), range},
        {"blank inside", ports({"1: 5"}), range},
        {"second range bad", ports({"20000:20010", "x"}), range},
        {"bad range before a bad interval", ports({"443"}, ""), range},
        {"ranges without an interval", ports({"20000:20010"}, ""), hop},
        {"interval of one second", ports({"20000:20010"}, "1s"), ""},
        {"interval of one hour", ports({"20000:20010"}, "1h"), ""},
        {"fractional interval", ports({"20000:20010"}, "1.5m"), ""},
        {"compound interval", ports({"20000:20010"}, "1m30s"), ""},
        {"interval under a second", ports({"20000:20010"}, "999ms"), hop},
        {"interval past an hour", ports({"20000:20010"}, "1h0m1s"), hop},
        {"negative interval", ports({"20000:20010"}, "-1s"), hop},
        {"interval without a unit", ports({"20000:20010"}, "30"), hop},
        {"interval as words", ports({"20000:20010"}, "soon"), hop},
        {"interval ignored without ranges", [](Channel& c) { c.HopInterval = "soon"; }, ""},
    };
    for (const auto& c : cases) {
        // A new channel for each row, as the edits change it in place and would otherwise add up.
        Channel ch = channel();
        if (c.edit) c.edit(ch);
        auto st = validateCenterChannel(ch);
        test::expectOutcome(st, c.error, c.name);
    }
}

TEST_F(BootstrapTest, NodeChannel) {
    bootstrapNode n{"de-1", "198.51.100.10", "de1.test", "gecko", 8443, {}, "", "obfs", 10, 20, "guest"};
    Channel want;
    // The id is the node's id with "center-" in front, so de-1 becomes center-de-1, while the name
    // keeps the bare id.
    want.ID = "center-de-1";
    want.Name = "de-1";
    // The node has no type of its own, so the conversion sets quic, the type validateCenterChannel
    // accepts here.
    want.Type = "quic";
    want.Server = "198.51.100.10";
    want.Port = 8443;
    want.SNI = "de1.test";
    want.Password = "guest";
    want.ObfsPassword = "obfs";
    // A node carries no certificate; the caller hands in the CA, which for a list is the one
    // shared by its nodes.
    want.Certificate = caPEM;
    want.Transport = "gecko";
    want.GeckoMin = 10;
    want.GeckoMax = 20;
    EXPECT_EQ(n.channel(caPEM), want);

    // The default applies just when there are ranges and the interval is empty. An interval
    // without ranges is passed on unchanged, which does no harm because validateCenterChannel
    // ignores it then.
    struct Case {
        std::vector<std::string> ports;
        std::string interval, want;
    } cases[] = {
        {{"20000:30000"}, "", "30s"},  // ranges without an interval hop every 30 s
        {{"20000:30000"}, "10s", "10s"},
        {{}, "", ""},
        {{}, "10s", "10s"},
    };
    for (const auto& c : cases) {
        // Ranges and interval are both set on each pass, so reusing n leaves nothing behind from
        // the row before.
        n.ServerPorts = c.ports;
        n.HopInterval = c.interval;
        Channel got = n.channel(caPEM);
        EXPECT_EQ(got.HopInterval, c.want) << c.interval;
        EXPECT_EQ(got.ServerPorts, c.ports);
    }
}

TEST_F(BootstrapTest, TrialChannel) {
    const std::string noTrial = "нужен подписанный пробный пул trial с одной выбранной нодой";
    // Decodes without verifying, so a list the verifier would refuse, such as one with no nodes,
    // still reaches trialCenterChannel. The result is dereferenced unchecked, so the body must be
    // one that decodes.
    auto decoded = [&](const TestBootstrap& b) { return *decodeBootstrap(b.body()); };
    // The maker's default pool and its single node already meet the trial conditions, so good() is
    // used as it is.
    TestBootstrap b = good();
    auto c = trialCenterChannel(decoded(b));
    ASSERT_TRUE(c) << c.error().message;
    // The trial channel has to equal the one the node itself yields with the list's CA, so both
    // ways of deriving it must stay in step.
    EXPECT_EQ(*c, decoded(b).Nodes[0].channel(caPEM));

    // The pool must be exactly "trial", capitals included, and must hold exactly one node; two are
    // refused instead of the first being picked. The last row meets both conditions and is refused
    // by the channel check, so trialCenterChannel validates what it derives.
    struct Case {
        const char* name;
        std::function<void(TestBootstrap&)> edit;
        std::string error;
    } cases[] = {
        {"another pool", [](auto& x) { x.pool = "paid"; }, noTrial},
        {"pool in capitals", [](auto& x) { x.pool = "Trial"; }, noTrial},
        {"two nodes", [](auto& x) { x.nodes.push_back(x.nodes[0]); }, noTrial},
        {"no node", [](auto& x) { x.nodes.clear(); }, noTrial},
        {"the node's channel refused", [](auto& x) { x.nodes[0].address = "127.0.0.1"; }, "недопустимый адрес сервера"},
    };
    for (const auto& tc : cases) {
        // Built again for each row, so an edit like the doubled node does not carry over to the
        // next.
        TestBootstrap x = good();
        tc.edit(x);
        auto r = trialCenterChannel(decoded(x));
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().message, tc.error) << tc.name;
    }
}

}  // namespace
}  // namespace velor
