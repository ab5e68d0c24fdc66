/*
 * Checks the text that is exchanged with scutil to change DNS entries in the macOS dynamic store.
 * One group of tests covers command scripts and key names that are written, another the parsing of
 * key lists and dictionaries that scutil prints, and the rest decide which servers, domains and
 * keys may go into a script. The helpers are called directly with fixed strings, so no store is
 * needed. The value checks matter because scutil reads one command per line: a value with a line
 * break in it would add a command.
 */
#include <gtest/gtest.h>

#include "helper/tunnel/dns_script.h"

namespace velor {
namespace {

TEST(DNSScript, KeyScripts) {
    // Without domains the SupplementalMatchDomains line is still written, with a quoted empty
    // string as its value. The second call, which also differs in the flag, lists the given
    // domains there instead.
    EXPECT_EQ(setKeyScript(kRedirectKey, {{"203.0.113.53"}, {}}, true),
              "d.init\n"
              "d.add ServerAddresses * 203.0.113.53\n"
              "d.add SupplementalMatchDomains * \"\"\n"
              "set State:/Network/Service/velor/DNS\n");
    // In a d.add command the * makes the value an array whose elements are split at spaces, so a
    // server or domain that held a space would become two elements.
    EXPECT_EQ(setKeyScript("State:/Network/Service/velor-via-state-A/DNS", {{"10.0.0.53", "10.0.0.54"}, {"corp.example", "lab"}}, false),
              "d.init\n"
              "d.add ServerAddresses * 10.0.0.53 10.0.0.54\n"
              "d.add SupplementalMatchDomains * corp.example lab\n"
              "set State:/Network/Service/velor-via-state-A/DNS\n");
}

TEST(DNSScript, ParseKeys) {
    // Blanks around a key are trimmed. A line without a key and an index with nothing after the
    // equals sign both give no entry, so four lines yield two keys.
    std::string out =
        "subKey [0] = State:/Network/Service/ABC/DNS\n"
        "  subKey [1] = Setup:/Network/Service/ABC/DNS  \n"
        "no key here\n"
        "  subKey [2] = \n";
    EXPECT_EQ(parseDNSKeys(out), (std::vector<std::string>{"State:/Network/Service/ABC/DNS", "Setup:/Network/Service/ABC/DNS"}));
    EXPECT_TRUE(parseDNSKeys("  No such key\n").empty());
}

TEST(DNSScript, ParseEntry) {
    struct Case {
        const char* name;
        std::string text;
        DNSEntry want;
    };
    // Items count only inside a list that is known by its heading. Their order in the text is
    // kept, and both kinds of domain list end up in one vector.
    std::vector<Case> cases{
        {"servers and search domains",
         "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 10.0.0.53\n    1 : 10.0.0.54\n  }\n"
         "  SearchDomains : <array> {\n    0 : corp.example\n  }\n}\n",
         {{"10.0.0.53", "10.0.0.54"}, {"corp.example"}}},
        {"supplemental domains",
         "<dictionary> {\n  SupplementalMatchDomains : <array> {\n    0 : a.example\n  }\n"
         "  ServerAddresses : <array> {\n    0 : 192.168.1.1\n  }\n}\n",
         {{"192.168.1.1"}, {"a.example"}}},
        {"search and supplemental both collect",
         "<dictionary> {\n  SearchDomains : <array> {\n    0 : a.example\n  }\n"
         "  SupplementalMatchDomains : <array> {\n    0 : b.example\n  }\n}\n",
         {{}, {"a.example", "b.example"}}},
        {"lines outside a list ignored",
         "<dictionary> {\n  DomainName : corp.example\n  ServerAddresses : <array> {\n    0 : 10.1.1.1\n  }\n"
         "  ServerPort : 53\n}\n",
         {{"10.1.1.1"}, {}}},
        {"empty values skipped", "<dictionary> {\n  ServerAddresses : <array> {\n    0 : \n    1 : 10.0.0.1\n  }\n}\n",
         {{"10.0.0.1"}, {}}},
        {"no such key", "  No such key\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDNSEntry(c.text), c.want) << c.name;
}

TEST(DNSScript, MirrorKeysAndDescription) {
    // The State or Setup prefix moves into the service name and the result is a State key either
    // way, so the two entries of one service get separate mirrors.
    EXPECT_EQ(mirrorKey("State:/Network/Service/ABC-1/DNS"), "State:/Network/Service/velor-via-state-ABC-1/DNS");
    EXPECT_EQ(mirrorKey("Setup:/Network/Service/ABC-1/DNS"), "State:/Network/Service/velor-via-setup-ABC-1/DNS");
    std::map<std::string, std::string> wanted{
        {"State:/Network/Service/velor/DNS", ""},
        {"State:/Network/Service/velor-via-state-B/DNS", ""},
        {"State:/Network/Service/velor-via-setup-B/DNS", ""},
    };
    // The names are not in map order: '-' sorts before '/', so the map holds the plain velor key
    // last, yet the text begins with it.
    EXPECT_EQ(describeDNS(wanted), "velor,velor-via-setup-B,velor-via-state-B");
}

TEST(DNSScript, ValueForms) {
    struct Case {
        std::string value;
        bool server, domain;
    };
    std::vector<Case> cases{
        {"10.0.0.53", true, true},  // digits and dots are a valid host name as well
        {"2001:db8::53", true, false},
        {"fe80::1%en0", true, false},
        {"fe80::1%en0;x", false, false},
        {"corp.example", false, true},
        {"corp.example.", false, true},
        {"my_host-1.lan", false, true},
        {"", false, false},
        {"a b", false, false},
        {"x\nset State:/Network/Global/DNS", false, false},
        {"\"\"", false, false},
        {"-bad.example", false, false},
        {"a..b", false, false},
        {std::string(64, 'a') + ".example", false, false},
        {"10.0.0.256", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validServerAddress(c.value), c.server) << c.value;
        EXPECT_EQ(validDomainName(c.value), c.domain) << c.value;
    }
    EXPECT_TRUE(validServiceKey("State:/Network/Service/8B7A6C5D-1F2E-4A3B-9C8D-7E6F5A4B3C2D/DNS"));
    EXPECT_TRUE(validServiceKey("Setup:/Network/Service/en0.1/DNS"));
    // The service id must be one non-empty path component of plain characters, and nothing may
    // follow /DNS.
    for (std::string bad : {"State:/Network/Service//DNS", "State:/Network/Service/a b/DNS", "State:/Network/Global/DNS",
                            "State:/Network/Service/a/b/DNS", "State:/Network/Service/../DNS", "Other:/Network/Service/a/DNS",
                            "State:/Network/Service/a/DNS\nremove State:/x"})
        EXPECT_FALSE(validServiceKey(bad)) << bad;
}

TEST(DNSScript, RemovableKeysAreOursWithSafeCharactersOnly) {
    // The mirror of the longest id a service key may have is longer than any
    // service key: removal must take it all the same.
    const std::string longID(128, 'A');
    ASSERT_TRUE(validServiceKey("State:/Network/Service/" + longID + "/DNS"));
    struct Case {
        std::string key;
        bool removable;
    };
    // The mirror's id has 144 characters, the 16 of velor-via-state- and then the 128 of the
    // source id.
    std::vector<Case> cases{
        {"State:/Network/Service/velor/DNS", true},
        {mirrorKey("State:/Network/Service/" + longID + "/DNS"), true},
        {"State:/Network/Service/velor-via-setup-en0.1_x/DNS", true},
        {"State:/Network/Service/velorish/DNS", true},  // the prefix is what the store is searched by
        {"State:/Network/Service/other/DNS", false},
        {"Setup:/Network/Service/velor/DNS", false},
        {"State:/Network/Service/velor x/DNS", false},
        {"State:/Network/Service/velor/DNS\nremove State:/Network/Global/DNS", false},
        {"State:/Network/Service/velor/DNS\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(removableOwnKey(c.key), c.removable) << c.key;
}

TEST(DNSScript, CheckedEntryLeavesOutBadValues) {
    // A bad value is dropped by itself, while its neighbours stay in their order.
    DNSEntry in{{"10.0.0.53", "10.0.0.53 ; remove x", "2001:db8::1"}, {"corp.example", "evil\"name", "lab"}};
    EXPECT_EQ(checkedEntry(in), (DNSEntry{{"10.0.0.53", "2001:db8::1"}, {"corp.example", "lab"}}));
}

}  // namespace
}  // namespace velor
