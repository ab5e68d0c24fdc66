/*
 * Checks the text side of the protection, with no PF involved: building the rule text, judging the
 * PF output that decides whether rules may be loaded, and coding the saved state. Rule text is
 * compared as a whole, since with quick rules the first match decides and a swapped line changes
 * the meaning. Channels pass through a replaceable check in centerLink() before they become rules,
 * so tests that exchange it must put the old one back. The readers of PF and netstat output are
 * fed text copied in form from those tools, including near misses.
 */
#include <gtest/gtest.h>

#include "helper/tunnel/center_link.h"
#include "helper/tunnel/pf_rules.h"

namespace velor {
namespace {

// With ranges given, the rules use them and ignore port; the latter counts only when the list is
// empty.
Channel quic(std::string server, int64_t port, std::vector<std::string> ranges = {}) {
    Channel c;
    c.ID = "center-n";
    c.Type = "quic";
    c.Server = std::move(server);
    c.Port = port;
    c.ServerPorts = std::move(ranges);
    return c;
}

const std::string kTail =
    "block drop out quick proto { tcp udp } to any port { 53, 853 }\n"
    "pass quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 255.255.255.255 } no state\n"
    "pass quick inet6 from any to { fc00::/7, fe80::/10, ff02::/16 } no state\n"
    "block drop quick all\n";

TEST(ProtectionRules, WholeTextWithAndWithoutTunnel) {
    std::vector<Channel> chs{quic("198.51.100.7", 443)};
    // With "no state" PF does not remember the outgoing packet, so replies need their own "pass
    // in" line.
    std::string servers =
        "pass out quick inet proto udp to 198.51.100.7 port { 443 } no state\n"
        "pass in quick inet proto udp from 198.51.100.7 port { 443 } no state\n";
    EXPECT_EQ(*protectionRules(chs, false), "pass quick on lo0 all no state\n" + servers + kTail);
    // The tunnel line stands above the DNS block, so DNS queries can leave through utun243 while
    // they are dropped elsewhere.
    EXPECT_EQ(*protectionRules(chs, true),
              "pass quick on lo0 all no state\npass quick on utun243 all no state\n" + servers + kTail);
    EXPECT_EQ(withoutTunnelLine(*protectionRules(chs, true)), *protectionRules(chs, false));
    // Without server lines only loopback and local networks remain, and DNS is still blocked
    // outside loopback.
    EXPECT_EQ(closedProtectionRules(), "pass quick on lo0 all no state\n" + kTail);
}

TEST(ProtectionRules, ServerLines) {
    struct Case {
        const char* name;
        std::vector<Channel> channels;
        std::string lines;  // between the loopback line and the fixed tail
    };
    // Equal pairs of server and ports are written once, but a second port for the same server gets
    // its own two lines. Ranges sort as texts: "20000:30000" comes before "443:443" because "2" is
    // less than "4". IPv6 addresses are shortened, so 2001:DB8:0:0::1 becomes 2001:db8::1 and uses
    // inet6.
    std::vector<Case> cases{
        {"same server and ports once",
         {quic("198.51.100.7", 443), quic("198.51.100.7", 443)},
         "pass out quick inet proto udp to 198.51.100.7 port { 443 } no state\n"
         "pass in quick inet proto udp from 198.51.100.7 port { 443 } no state\n"},
        {"same server, other ports twice",
         {quic("198.51.100.7", 443), quic("198.51.100.7", 8443)},
         "pass out quick inet proto udp to 198.51.100.7 port { 443 } no state\n"
         "pass in quick inet proto udp from 198.51.100.7 port { 443 } no state\n"
         "pass out quick inet proto udp to 198.51.100.7 port { 8443 } no state\n"
         "pass in quick inet proto udp from 198.51.100.7 port { 8443 } no state\n"},
        {"ranges sorted as texts, port ignored",
         {quic("198.51.100.8", 9999, {"443:443", "20000:30000"})},
         "pass out quick inet proto udp to 198.51.100.8 port { 20000:30000, 443:443 } no state\n"
         "pass in quick inet proto udp from 198.51.100.8 port { 20000:30000, 443:443 } no state\n"},
        {"IPv6 in canonical form",
         {quic("2001:DB8:0:0::1", 443)},
         "pass out quick inet6 proto udp to 2001:db8::1 port { 443 } no state\n"
         "pass in quick inet6 proto udp from 2001:db8::1 port { 443 } no state\n"},
    };
    for (const auto& c : cases) {
        auto r = protectionRules(c.channels, false);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, "pass quick on lo0 all no state\n" + c.lines + kTail) << c.name;
    }
}

// An empty list is refused instead of giving rules without a server. Private addresses and host
// names are refused too; a name would need a lookup, which the DNS block prevents.
TEST(ProtectionRules, Refusals) {
    EXPECT_EQ(protectionRules({}, false).error().message, "для защиты нужен проверенный профиль центра");
    EXPECT_EQ(protectionRules({quic("10.0.0.1", 443)}, false).error().message, "недопустимый адрес сервера");
    EXPECT_EQ(protectionRules({quic("node.example", 443)}, false).error().message, "недопустимый адрес сервера");
    Channel tls = quic("198.51.100.7", 443);
    tls.Type = "tls";
    EXPECT_EQ(protectionRules({tls}, false).error().message, "повреждён канал центра");
}

TEST(ProtectionRules, ChannelCheckComesFromTheAccountLink) {
    CenterLink saved = centerLink();
    int checked = 0;
    centerLink().validateCenterChannel = [&](const Channel& c) -> Status {
        ++checked;
        if (c.ID == "bad") return fail("неверный диапазон портов");
        return {};
    };
    Channel bad = quic("198.51.100.9", 443);
    bad.ID = "bad";
    auto r = protectionRules({quic("198.51.100.7", 443), bad}, false);
    // Put back before the checks, so nothing that follows works with the counting version.
    centerLink() = saved;
    // Both channels were checked, and one bad channel refuses the whole set; the good one does not
    // get rules of its own.
    EXPECT_EQ(checked, 2);
    EXPECT_EQ(r.error().message, "неверный диапазон портов");
}

// Whatever the channel check lets through, only parsed numbers and checked
// addresses reach the rule text.
TEST(ProtectionRules, PortTextIsRebuiltFromNumbers) {
    // The loop has ASSERT checks that leave the test at once, so the old link is restored by a
    // destructor.
    struct Restore {
        CenterLink saved = centerLink();
        ~Restore() { centerLink() = saved; }
    } restore;
    // Lets every channel through, so a refusal below can come only from the rule builder itself.
    centerLink().validateCenterChannel = [](const Channel&) -> Status { return {}; };
    struct Case {
        const char* name;
        Channel channel;
        std::string ports;  // inside the braces; empty: refused with error
        std::string error;
    };
    // A range must be two numbers from 1 to 65535 around a colon, the lower one first, with
    // nothing before, between or after. So "443:443 }" fails despite its valid start, and
    // "1:65536" fails by one. Accepted numbers are printed anew: "0443:00443" becomes "443:443". A
    // bad single port is reported as a damaged channel, a bad server by the address parser.
    std::vector<Case> cases{
        {"a rule smuggled in a range", quic("198.51.100.7", 443, {"443 } no state\npass out quick all no state"}), "",
         "неверный диапазон портов"},
        {"a rule after a valid range", quic("198.51.100.7", 443, {"443:443 }\npass out quick all"}), "",
         "неверный диапазон портов"},
        {"leading zeros written plainly", quic("198.51.100.7", 443, {"0443:00443"}), "443:443", ""},
        {"a single port without colon", quic("198.51.100.7", 443, {"443"}), "", "неверный диапазон портов"},
        {"low above high", quic("198.51.100.7", 443, {"500:400"}), "", "неверный диапазон портов"},
        {"zero", quic("198.51.100.7", 443, {"0:10"}), "", "неверный диапазон портов"},
        {"past 65535", quic("198.51.100.7", 443, {"1:65536"}), "", "неверный диапазон портов"},
        {"signs and blanks", quic("198.51.100.7", 443, {"+1: 2"}), "", "неверный диапазон портов"},
        {"the whole range", quic("198.51.100.7", 443, {"1:65535"}), "1:65535", ""},
        {"port out of range", quic("198.51.100.7", 70000), "", "повреждён канал центра"},
        {"no port", quic("198.51.100.7", 0), "", "повреждён канал центра"},
        {"server with a rule", quic("198.51.100.7 port 1 } no state\npass all", 443), "",
         "invalid IP address: 198.51.100.7 port 1 } no state\npass all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = protectionRules({c.channel}, false);
        if (c.ports.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "pass quick on lo0 all no state\n"
                      "pass out quick inet proto udp to 198.51.100.7 port { " + c.ports + " } no state\n"
                      "pass in quick inet proto udp from 198.51.100.7 port { " + c.ports + " } no state\n" + kTail);
    }
}

TEST(ProtectionHook, MainRulesetAndAnchors) {
    const std::string hook = "anchor \"com.apple/*\" all\n";
    struct Case {
        const char* name;
        std::string ruleset, anchors, error;  // error empty: accepted
    };
    std::vector<Case> cases{
        {"plain hook", "scrub-anchor \"com.apple/*\" all fragment reassemble\n" + hook, "", ""},
        {"hook with extra blanks", "  anchor   \"com.apple/*\"    all  \n", "", ""},
        {"quick pass after the hook", hook + "pass out quick on en0 all\n", "", ""},
        {"quick pass before the hook", "pass out quick on en0 all\n" + hook, "",
         "существующие правила PF могут обходить защиту; их изменение требуется отдельно"},
        {"anchor before the hook", "anchor \"other\" all\n" + hook, "",
         "существующие правила PF могут обходить защиту; их изменение требуется отдельно"},
        {"pass before the hook", "pass in all\n" + hook, "",
         "существующие правила PF могут обходить защиту; их изменение требуется отдельно"},
        {"no hook", "block drop all\n", "", "в PF нет стандартной точки подключения защиты"},
        {"empty ruleset", "", "", "в PF нет стандартной точки подключения защиты"},
        {"our anchor and later ones", hook, "000.Velor\n200.AirDrop\n250.ApplicationFirewall\n", ""},
        {"anchor sorting first", hook, "000.Aaa\n000.Velor\n", "перед защитой есть чужие правила PF"},
        {"anchor sorting first, full names", hook, "com.apple/000.Aaa\ncom.apple/000.Velor\n",
         "перед защитой есть чужие правила PF"},
        {"our anchor by full name", hook, "  com.apple/000.Velor\n\ncom.apple/100.Later\n", ""},
    };
    for (const auto& c : cases) {
        auto r = validateProtectionHook(c.ruleset, c.anchors);
        if (c.error.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        else EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.error) << c.name;
    }
}

TEST(ProtectionHook, SkippedInterfaces) {
    // Only lo0 may carry the skip mark, because PF does not filter a skipped interface at all. The
    // mark is recognised in any letter case.
    EXPECT_TRUE(validateSkippedInterfaces("lo0 (skip)\nen0\nutun243\n"));
    EXPECT_TRUE(validateSkippedInterfaces("  lo0 (SKIP)\n"));
    EXPECT_EQ(validateSkippedInterfaces("lo0 (skip)\nen0 (Skip)\n").error().message,
              "PF пропускает сетевой интерфейс без проверки");
}

TEST(EnableToken, FirstMatchIgnoringCase) {
    // Blanks around the colon and the case of the word do not matter. With two tokens the earlier
    // wins, 42 and not 7, and a token must be made of digits.
    EXPECT_EQ(*enableToken("pf enabled\nToken : 1234567890\n"), "1234567890");
    EXPECT_EQ(*enableToken("No ALTQ support in kernel\ntoken:42\nToken : 7\n"), "42");
    EXPECT_EQ(*enableToken("TOKEN   :   9"), "9");
    EXPECT_EQ(enableToken("pf already enabled\n").error().message,
              "PF не вернул ссылку включения; защита требует проверки администратором");
    EXPECT_FALSE(enableToken("Token : abc\n"));
}

TEST(TunnelOwner, OwnerFieldOfTheOneUnitLine) {
    const std::string header =
        "Active kernel control sockets\n"
        "Proto Recv-Q Send-Q   process  unit     id name\n";
    struct Case {
        const char* name;
        std::string snapshot;
        long pid;
        bool owned;
    };
    // The owner is the first field ending in a colon and a number, and the unit is the field after
    // it. That is why 4242 as a buffer size, in a later field or without a colon proves nothing.
    // In the third case unit 3 is passed over although its id is 7. Two sockets for unit 244 are
    // refused even when both belong to the engine, since the owner must be unambiguous. Lines with
    // another control name are left out before counting.
    std::vector<Case> cases{
        {"engine owns the unit", header + "kctl 0 0 0 0 netcore:4242 244 7 com.apple.net.utun_control\n", 4242, true},
        {"other process owns it", header + "kctl 0 0 0 0 other:99 244 7 com.apple.net.utun_control\n", 4242, false},
        {"other units do not count",
         header + "kctl 0 0 0 0 other:99 3 7 com.apple.net.utun_control\n"
                  "kctl 0 0 0 0 netcore:4242 244 8 com.apple.net.utun_control\n",
         4242, true},
        {"two sockets of the unit", header + "kctl 0 0 0 0 netcore:4242 244 7 com.apple.net.utun_control\n"
                                              "kctl 0 0 0 0 netcore:4242 244 8 com.apple.net.utun_control\n",
         4242, false},
        {"no socket of the unit", header, 4242, false},
        {"a buffer size equal to the pid is not the owner",
         header + "kctl 0 4242 0 0 other:99 244 7 com.apple.net.utun_control\n", 4242, false},
        {"a later field with the pid is not the owner",
         header + "kctl 0 0 0 0 other:99 x:4242 244 7 com.apple.net.utun_control\n", 4242, false},
        {"no owner field", header + "kctl 0 0 0 0 4242 244 7 com.apple.net.utun_control\n", 4242, false},
        {"other control names ignored",
         header + "kctl 0 0 0 0 x:1 244 7 com.apple.other\n"
                  "kctl 0 0 0 0 netcore:4242 244 7 com.apple.net.utun_control\n",
         4242, true},
    };
    for (const auto& c : cases) EXPECT_EQ(protectedTunnelOwned(c.snapshot, c.pid), c.owned) << c.name;
}

TEST(TunnelOwner, PidField) {
    EXPECT_EQ(kctlOwnerPID("kctl 0 0 0 0 netcore:4242 244 7 com.apple.net.utun_control"), 4242);
    // The number after the last colon counts, so a process name may itself contain colons.
    EXPECT_EQ(kctlOwnerPID("kctl 0 0 a:b:17 244 7 com.apple.net.utun_control"), 17);
    // Fields such as "x:" and "y:z" have no number after the colon and are passed over until
    // "w:5".
    EXPECT_EQ(kctlOwnerPID("kctl 0 0 x: y:z w:5 com.apple.net.utun_control"), 5);
    // -1 means that no owner was found; it cannot be mistaken for a process id.
    EXPECT_EQ(kctlOwnerPID("kctl 0 0 0 244 7 com.apple.net.utun_control"), -1);
}

TEST(ProtectionStateFile, RoundTripAndKeyOrder) {
    ProtectionState s{true, false, true, "block drop quick all\n", "123"};
    EXPECT_EQ(encodeProtectionState(s),
              R"({"enabled":true,"active":false,"armed":true,"rules":"block drop quick all\n","token":"123"})");
    EXPECT_EQ(*decodeProtectionState(encodeProtectionState(s)), s);
    // Empty rules and token are left out, while the three flags are written even when false.
    // Reading accepts missing keys as their defaults, so "{}" is a valid state with everything
    // off.
    EXPECT_EQ(encodeProtectionState({}), R"({"enabled":false,"active":false,"armed":false})");
    EXPECT_EQ(*decodeProtectionState("{}"), ProtectionState{});
    EXPECT_FALSE(decodeProtectionState("{\"enabled\":"));
    // Valid JSON is not enough: the top level must be an object and each flag a true boolean type.
    // "yes" is an error, not a default, so a damaged file cannot pass for protection switched off.
    EXPECT_FALSE(decodeProtectionState("[]"));
    EXPECT_FALSE(decodeProtectionState(R"({"armed":"yes"})"));
}

}  // namespace
}  // namespace velor
