/*
 * Checks how the helper learns the state of the machine's network from the text that system tools
 * print. The first half gives recorded or made-up output straight to the parsers, one table row
 * for each rule on what is kept and what is dropped. The second half runs the readers through a
 * tool runner against a simulated Mac, where one shared state answers the different tools, so
 * their readings must agree with each other. Tests there first set or change that state, or
 * override a tool's answer, and then read; table rows begin from a fresh state. Failing tools are
 * expected to give empty readings.
 */
#include "helper/tunnel/netenv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/app.h"
#include "helper/tunnel/foreign_vpn.h"
#include "helper/tunnel/health.h"
#include "helper/user/connect_links.h"
#include "sim/state.h"
#include "tests/support/simnet.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Parsers over recorded output

const char* kServiceOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) USB 10/100/1000 LAN\n"
    "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n"
    "\n"
    "(2) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(*) Thunderbolt Bridge\n"
    "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n"
    "\n"
    "(3) Corp VPN\n"
    "(Hardware Port: com.example.vpn, Device: )\n"
    "\n"
    "(4) iPhone USB\n"
    "(Hardware Port: iPhone USB, Device: en8)\n";

// A service takes two lines: the numbered line gives a name, and the port line after it supplies
// the device and uses the name up. That is why a second port line adds nothing. A line marked (*)
// leaves no name, so its port line is dropped too, and a service whose device is empty is left
// out. Order matters and is kept, because the readers below take the first service that is online.
TEST(ServiceOrder, Parsing) {
    const struct {
        const char* name;
        std::string text;
        std::vector<service> want;
    } cases[] = {
        {"the system's listing: disabled and device-less services are left out", kServiceOrder,
         {{"USB 10/100/1000 LAN", "en7"}, {"Wi-Fi", "en0"}, {"iPhone USB", "en8"}}},
        {"a disabled first service is skipped",
         "(*) Ethernet\n(Hardware Port: Ethernet, Device: en5)\n(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n",
         {{"Wi-Fi", "en0"}}},
        {"lines are trimmed, CRLF too", "  (1) Wi-Fi \r\n  (Hardware Port: Wi-Fi, Device: en0) \r\n", {{"Wi-Fi", "en0"}}},
        {"a port line without a pending name adds nothing",
         "(Hardware Port: Wi-Fi, Device: en0)\n(1) A\n(Hardware Port: A, Device: en1)\n(Hardware Port: B, Device: en2)\n",
         {{"A", "en1"}}},
        {"a name is taken after the first \") \"", "(12) Name (with) parts\n(Hardware Port: X, Device: en3)\n",
         {{"Name (with) parts", "en3"}}},
        {"a port line without a device", "(1) A\n(Hardware Port: A)\n", {}},
        {"only one closing parenthesis is removed", "(1) A\n(Hardware Port: A, Device: en1))\n", {{"A", "en1)"}}},
        {"the error of an unknown option", "** Error: The parameters were not valid.\n", {}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseServiceOrder(c.text), c.want) << c.name;
}

TEST(IPv4Fields, OnlyDottedQuads) {
    const struct {
        std::string text;
        Strings want;
    } cases[] = {
        {"9.9.9.9\n2620:fe::fe\n", {"9.9.9.9"}},
        {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
        {"0.0.0.0 255.255.255.255 1.2.3.4", {"0.0.0.0", "255.255.255.255", "1.2.3.4"}},
        {"256.1.1.1 1.2.3 1.2.3.4.5 01.2.3.4 1.2.3.-4 a.b.c.d 1..2.3 1.2.3.4/24 1.2.3.4,", {}},
        {"\t10.0.0.1\t\t10.0.0.1 ", {"10.0.0.1", "10.0.0.1"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4Fields(c.text), c.want) << c.text;
}

// Two separate questions to one listing. The address is the value of the first inet field, IPv6
// lines aside, and is given even for a device that is down. The flags are read from the first line
// alone, and a device with POINTOPOINT fails although it is UP, which keeps tunnels such as
// utun243 from passing for an uplink.
TEST(IfconfigOutput, AddressAndOnline) {
    const struct {
        const char* name;
        std::string text;
        std::string address;
        bool upNotP2P;
    } cases[] = {
        {"Wi-Fi up",
         "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
         "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n\tether a4:83:e7:1c:2d:3e\n"
         "\tinet6 fe80::1c8e:2f3a:9b1d:4e5f%en0 prefixlen 64 secured scopeid 0x6\n"
         "\tinet 192.168.1.10 netmask 0xffffff00 broadcast 192.168.1.255\n"
         "\tinet 192.168.1.11 netmask 0xffffff00 broadcast 192.168.1.255\n\tstatus: active\n",
         "192.168.1.10", true},
        {"down", "en1: flags=8822<BROADCAST,SMART,SIMPLEX,MULTICAST> mtu 1500\n\tinet 10.1.1.1 netmask 0xff000000\n",
         "10.1.1.1", false},
        {"point to point", "utun243: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
                           "\tinet 172.19.5.1 --> 172.19.5.2 netmask 0xfffffffc\n",
         "172.19.5.1", false},
        {"up without an IPv4 address", "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
                                       "\tinet6 fe80::1%en0 prefixlen 64 scopeid 0x6\n",
         "", true},
        {"the flags on a later line do not count", "en0: mtu 1500\n\tflags=8863<UP,BROADCAST>\n\tinet 1.2.3.4\n",
         "1.2.3.4", false},
        {"an inet field alone", "en0: flags=8863<UP> mtu 1500\n\tinet\n", "", true},
        {"the error of an unknown device", "ifconfig: interface en9 does not exist\n", "", false},
        {"empty output", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inetAddress(c.text), c.address) << c.name;
        EXPECT_EQ(upAndNotPointToPoint(c.text), c.upNotP2P) << c.name;
    }
}

// The servers are the IPv4 entries between the braces of the first domain_name_server line, with
// or without a space after the comma. An IPv6 or malformed entry is dropped without losing its
// neighbours, and an address outside braces is not taken.
TEST(DHCPPacket, NameServers) {
    const std::string packet =
        "op = BOOTREPLY\nhtype = 1\nflags = 0\nhlen = 6\nhops = 0\nxid = 0x5e1a2b3c\nsecs = 0\nciaddr = 0.0.0.0\n"
        "yiaddr = 192.168.1.10\nsiaddr = 0.0.0.0\ngiaddr = 0.0.0.0\nchaddr = a4:83:e7:1c:2d:3e\nsname = \nfile = \n"
        "options:\nOptions count is 7\ndhcp_message_type (uint8): ACK 0x5\nserver_identifier (ip): 192.168.1.1\n"
        "lease_time (uint32): 0x15180\nsubnet_mask (ip): 255.255.255.0\nrouter (ip_mult): {192.168.1.1}\n"
        "domain_name_server (ip_mult): {192.168.1.1, 192.168.1.2}\nend (none): \n";
    const struct {
        const char* name;
        std::string text;
        Strings want;
    } cases[] = {
        {"the system's packet", packet, {"192.168.1.1", "192.168.1.2"}},
        {"only the first such line counts",
         "  domain_name_server (ip_mult): {10.0.0.1}\ndomain_name_server (ip_mult): {10.0.0.2}\n", {"10.0.0.1"}},
        {"other entries of the list are dropped", "domain_name_server (ip_mult): {fe80::1,8.8.8.8,bogus}\n", {"8.8.8.8"}},
        {"a line without a list", "domain_name_server (ip_mult): 10.0.0.1\n", {}},
        {"a packet without the option", "op = BOOTREPLY\nrouter (ip_mult): {192.168.1.1}\n", {}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dhcpNameServers(c.text), c.want) << c.name;
}

// The key is what stands before the first colon, without the indentation, and must match whole:
// "face" does not find "interface". Cutting at the first colon only keeps a gateway such as
// fe80::1%en0 in one piece. A missing key and an empty value both give an empty string, so callers
// cannot tell them apart.
TEST(RouteOutput, Values) {
    const std::string byDefault =
        "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
        "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
        " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
        "       0         0         0         0         0         0      1500         0 \n";
    const struct {
        const char* name;
        std::string text, key, want;
    } cases[] = {
        {"gateway", byDefault, "gateway", "192.168.1.1"},
        {"interface", byDefault, "interface", "en0"},
        {"a key is matched whole", byDefault, "face", ""},
        {"split at the first colon", "    gateway: fe80::1%en0\n  interface: en0\n", "gateway", "fe80::1%en0"},
        {"an empty value", "    gateway:\n", "gateway", ""},
        {"the first of two", "  interface: utun243\n  interface: en0\n", "interface", "utun243"},
        {"the error without a route", "route: writing to routing socket: not in table\n", "interface", ""},
        {"empty output", "", "interface", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(routeValue(c.text, c.key), c.want) << c.name;
}

// Two resolver blocks as scutil prints them, in its plain and scoped sections.
std::string dnsOutput(const std::string& blocks, const std::string& scoped = "") {
    // The headings around the blocks are what separates the plain section from the scoped one; a
    // parser that took them for data would fail the rows below.
    return "DNS configuration\n\n" + blocks + "\nDNS configuration (for scoped queries)\n\n" + scoped;
}

// This block has no server, and its only domain is local, so it may add neither a primary nor a
// corporate entry.
const std::string kMDNS =
    "resolver #8\n  domain   : local\n  options  : mdns\n  timeout  : 5\n  flags    : Request A records\n"
    "  reach    : 0x00000000 (Not Reachable)\n  order    : 300000\n";

TEST(SystemResolverOutput, PrimaryAndCorporate) {
    using R = std::vector<resolver>;
    const std::string corp = "resolver #1\n  domain   : corp.example\n  nameserver[0] : 10.0.0.53\n"
                             "  flags    : Supplemental, Request A records\n";
    // Has no domain, so its server is a candidate for the primary one.
    const std::string home = "resolver #2\n  nameserver[0] : 192.168.1.1\n  if_index : 6 (en0)\n"
                             "  flags    : Request A records\n  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n";
    const struct {
        const char* name;
        std::string text;
        Strings primary;
        R corporate;
    } cases[] = {
        {"a corporate block and a domainless one", dnsOutput(corp + "\n" + home + "\n" + kMDNS),
         {"192.168.1.1"}, {{{"corp.example"}, {"10.0.0.53"}}}},
        {"a corporate domain at a public server is dropped",
         dnsOutput("resolver #1\n  domain   : corp.example\n  nameserver[0] : 8.8.8.8\n\n" + home),
         {"192.168.1.1"}, {}},
        {"one private server makes the block corporate",
         dnsOutput("resolver #1\n  domain : a.example\n  search domain[0] : b.example\n  nameserver[0] : 8.8.8.8\n"
                   "  nameserver[1] : 172.16.0.1\n  nameserver[2] : fd00::1\n"),
         {"1.1.1.1"}, {{{"a.example", "b.example"}, {"8.8.8.8", "172.16.0.1"}}}},
        {"search domains count as domains", dnsOutput("resolver #1\n  search domain[0] : home\n"
                                                      "  nameserver[0] : 192.168.1.1\n"),
         {"1.1.1.1"}, {{{"home"}, {"192.168.1.1"}}}},
        {"the engine's own servers are never taken",
         dnsOutput("resolver #1\n  nameserver[0] : 203.0.113.53\n  nameserver[1] : 172.19.5.2\n\n"
                   "resolver #2\n  domain : corp.example\n  nameserver[0] : 172.19.0.9\n\n" + home),
         {"192.168.1.1"}, {}},
        {"later domainless blocks are ignored",
         dnsOutput("resolver #1\n  nameserver[0] : 9.9.9.9\n\nresolver #2\n  nameserver[0] : 1.0.0.1\n"),
         {"9.9.9.9"}, {}},
        {"the local domain and empty values are not domains",
         dnsOutput("resolver #1\n  domain   : local\n  domain   :\n  nameserver[0] : 192.168.1.1\n"),
         {"192.168.1.1"}, {}},
        {"the scoped section is read the same way", dnsOutput(corp + "\n" + home, corp + "\n"),
         {"192.168.1.1"}, {{{"corp.example"}, {"10.0.0.53"}}, {{"corp.example"}, {"10.0.0.53"}}}},
        {"servers of several addresses", dnsOutput("resolver #1\n  nameserver[0] : 10.0.0.1\n"
                                                   "  nameserver[1] : 2001:db8::1\n  nameserver[2] : 10.0.0.2\n"),
         {"10.0.0.1", "10.0.0.2"}, {}},
        {"no servers anywhere: the fallback", dnsOutput(kMDNS), {"1.1.1.1"}, {}},
        {"unexpected text: the fallback", "No DNS configuration available\n", {"1.1.1.1"}, {}},
        {"empty output: the fallback", "", {"1.1.1.1"}, {}},
    };
    for (const auto& c : cases) {
        // Both results come from one pass over the same text, so each row states both, even where
        // only one of them is its subject.
        auto [primary, corporate] = parseSystemResolvers(c.text);
        EXPECT_EQ(primary, c.primary) << c.name;
        EXPECT_EQ(corporate, c.corporate) << c.name;
    }
}

// One filter serves the output of three tools without being told which one it reads, so the rows
// also check that it picks nothing else. Kept lines come out with two leading spaces and no
// trailing ones. A default route must start at the very beginning of its line, while a nameserver
// line is found behind its indentation, and a utun line also needs its flags.
TEST(SnapshotOutput, KeptLines) {
    const struct {
        const char* name;
        std::string text, want;
    } cases[] = {
        {"routes: only the default ones",
         "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n"
         "default            192.168.1.1        UGScg                 en0       \n"
         "default            link#21            UCSIg             utun243       \n"
         "127                127.0.0.1          UCS                   lo0       \n",
         "  default            192.168.1.1        UGScg                 en0\n"
         "  default            link#21            UCSIg             utun243\n"},
        {"resolvers: the first server of each",
         "resolver #1\n  nameserver[0] : 203.0.113.53\n  nameserver[1] : 1.1.1.1\n\nresolver #2\n"
         "  domain   : local\n",
         "  nameserver[0] : 203.0.113.53\n"},
        {"interfaces: the utun headers only",
         "en0: flags=8863<UP,BROADCAST> mtu 1500\n\tinet 192.168.1.10 netmask 0xffffff00\n"
         "utun243: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n\tinet 172.19.5.1 --> 172.19.5.2\n"
         "utun0 without the word\n",
         "  utun243: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"},
        {"a line must begin with the word", "  default  10.0.0.1\n", ""},
        {"empty output", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshotLines(c.text), c.want) << c.name;
}

// The owner stands in a name:pid field whose column cannot be relied on, so fields are tried from
// the left and the first with a whole number after its last colon wins. In "a:b 12:34:x odd:9:56
// later:1" that is 56. A number too large for an id is skipped, not cut short. Only kctl lines
// that end in the utun control name count; spaces around the line do no harm.
TEST(TunnelOwners, FromSocketListing) {
    const std::string listing =
        "Active Internet connections (including servers)\n"
        "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)     rhiwat shiwat    pid   epid\n"
        "tcp4       0      0  127.0.0.1.24110        *.*                    LISTEN      131072 131072   4242      0\n"
        "Active kernel control sockets\n"
        "Proto Recv-Q Send-Q   rxbytes   txbytes          process:pid  unit   id name\n"
        "kctl       0      0         0         0         netcore:4242   244    7 com.apple.net.utun_control\n"
        "kctl       0      0         0         0   com.apple.WebKit:88     1    1 com.apple.netsrc\n"
        "kctl       0      0         0         0        othervpn:777     5    8 com.apple.net.utun_control\n"
        "   kctl    0      0         0         0         netcore:4242   245    9 com.apple.net.utun_control   \n";
    const struct {
        const char* name;
        std::string text;
        std::vector<int> want;
    } cases[] = {
        {"the system's listing, duplicates kept", listing, {4242, 777, 4242}},
        {"the first field with a number after its last colon",
         "kctl 0 0 a:b 12:34:x odd:9:56 later:1 com.apple.net.utun_control\n", {56}},
        {"a line without an owner gives none", "kctl 0 0 0 0 244 7 com.apple.net.utun_control\n", {}},
        {"an empty number is not a number", "kctl 0 0 0 0 name: x:1 com.apple.net.utun_control\n", {1}},
        {"numbers too long to be ids are passed over",
         "kctl 0 0 a:99999999999999999999 b:31 com.apple.net.utun_control\n", {31}},
        {"a line must end with the control name", "kctl 0 0 p:1 com.apple.net.utun_control extra\n", {}},
        {"not a kernel control line", "tcp4 0 0 p:1 com.apple.net.utun_control\n", {}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tunnelOwnerPIDs(c.text), c.want) << c.name;
    EXPECT_EQ(controlSocketOwner("kctl 0 0 0 0 netcore:4242 244 7 com.apple.net.utun_control"), 4242);
    // A single line without an owner answers -1, which the list version above leaves out.
    EXPECT_EQ(controlSocketOwner("kctl 0 0 0 0 244 7 com.apple.net.utun_control"), -1);
}

// ---------------------------------------------------------------------------
// The readers against the simulated Mac: one network, asked through every tool

class NetworkReaders : public ::testing::Test {
protected:
    const test::SimRoot sim;
    // Built from sim, so it has to be declared after it.
    const toolRunner run = test::toolsOf(sim);
    void use(const sim::State& s) const {
        // Replaces the whole state, overrides included. A tool has to be made to fail after this
        // call, or the failure is wiped out.
        sim.modify([&](sim::State& st) { st = s; });
    }
    // Without args the override covers the tool's calls whatever their arguments, as for route
    // below; args narrow it to calls such as scutil --dns. With status 0 and some text it stands
    // for a tool that succeeds but prints something unexpected.
    void failTool(const std::string& tool, Strings args = {}, std::string out = "", int status = 1) const {
        sim.modify([&](sim::State& s) { s.ToolOverrides.push_back({tool, args, status, out, ""}); });
    }
};

TEST_F(NetworkReaders, HomeNetwork) {
    // The mark is device, address and gateway with a space between them. The health loop compares
    // it as a whole to see whether the network has changed.
    EXPECT_EQ(egressMark(run), "en0 192.168.1.10 192.168.1.1");
    EXPECT_EQ(physicalInterface(run), "en0");
    // This agrees with the system's own resolvers below because nothing stands between the two
    // yet; the connected network further down separates them.
    EXPECT_EQ(networkResolvers(run), Strings{"192.168.1.1"});
    auto [primary, corporate] = systemResolvers(run);
    EXPECT_EQ(primary, Strings{"192.168.1.1"});
    EXPECT_TRUE(corporate.empty());
    EXPECT_FALSE(weOwnDefaultRoute(run));
    EXPECT_EQ(networkSnapshot(run),
              "  default            192.168.1.1        UGScg                 en0\n"
              "  nameserver[0] : 192.168.1.1\n"
              "  nameserver[0] : 192.168.1.1\n");
}

TEST_F(NetworkReaders, ConnectedThroughTheEngine) {
    // The default route stays on en0 while routes for the two halves of the address space lead
    // into the tun. So the mark, which asks for the default route, does not change when the tunnel
    // comes up, and connecting is not mistaken for a change of network.
    use(test::tunnelledNetwork());
    // The uplink and its network stay what they were; the outside goes through the tun.
    EXPECT_EQ(egressMark(run), "en0 192.168.1.10 192.168.1.1");
    EXPECT_EQ(physicalInterface(run), "en0");
    EXPECT_EQ(networkResolvers(run), Strings{"192.168.1.1"});
    EXPECT_TRUE(weOwnDefaultRoute(run));
    EXPECT_EQ(routeDevice("1.1.1.1", run), "utun243");
    EXPECT_EQ(routeDevice("10.9.9.9", run), "utun4");
    EXPECT_TRUE(deviceIsOurs("utun243", run));
    EXPECT_FALSE(deviceIsOurs("utun4", run));
    // Our tun is up but point to point, so it does not count as online and cannot be picked as the
    // physical interface.
    EXPECT_FALSE(deviceOnline("utun243", run));
    // The redirection's own server is passed over for the network's; the other
    // client's split DNS and its mirror both show.
    auto [primary, corporate] = systemResolvers(run);
    EXPECT_EQ(primary, Strings{"192.168.1.1"});
    const resolver corp{{"corp.example"}, {"10.0.0.53"}};
    EXPECT_EQ(corporate, (std::vector<resolver>{corp, corp}));
    EXPECT_EQ(networkSnapshot(run),
              "  default            192.168.1.1        UGScg                 en0\n"
              "  nameserver[0] : 203.0.113.53\n"
              "  nameserver[0] : 192.168.1.1\n"
              "  nameserver[0] : 10.0.0.53\n"
              "  nameserver[0] : 10.0.0.53\n"
              "  nameserver[0] : 192.168.1.1\n"
              "  utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
              "  utun243: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n");
}

TEST_F(NetworkReaders, TunnelOwnersNamedByPs) {
    use(test::tunnelledNetwork());
    const std::string listing =
        "Active kernel control sockets\n"
        "Proto Recv-Q Send-Q   rxbytes   txbytes          process:pid  unit   id name\n"
        "kctl       0      0         0         0         netcore:4242   244    1 com.apple.net.utun_control\n"
        "kctl       0      0         0         0        othervpn:777      5    2 com.apple.net.utun_control\n"
        "kctl       0      0         0         0           gone:31337     6    3 com.apple.net.utun_control\n";
    auto pids = tunnelOwnerPIDs(listing);
    // The pids come straight from the text, so 31337 is still among them although no such process
    // exists in the simulation; that is settled only when paths are looked up.
    EXPECT_EQ(pids, (std::vector<int>{test::kEnginePid, test::kOtherVPNPid, 31337}));
    // The engine is our own and the vanished process has no path: only the other client is left.
    EXPECT_EQ(foreignOwnerPaths(pids, test::kEnginePath, run),
              Strings{"/Applications/Other VPN.app/Contents/MacOS/othervpn"});
}

// The physical interface is the device of the first enabled service that is up and has an address.
// The resolvers are then those of this one service: manual servers first, and the DHCP packet only
// if they give no IPv4 address.
TEST_F(NetworkReaders, OrderOfServicesAndTheirServers) {
    auto ethernet = [](sim::State& s, bool enabled) {
        // Goes in at the front of the order. The device below is complete, up and with a lease, so
        // the enabled flag alone decides between the two rows that use this helper.
        s.Services.insert(s.Services.begin(), {"E1", "Ethernet", "Ethernet", "en5", enabled, {}});
        sim::Interface en5;
        en5.Name = "en5";
        en5.Flags = {"UP", "BROADCAST", "SMART", "RUNNING", "SIMPLEX", "MULTICAST"};
        en5.Ether = "00:1b:21:aa:bb:cc";
        en5.IPv4 = {{"10.20.0.5", "255.255.0.0", "10.20.255.255", ""}};
        en5.Lease = sim::DHCPLease{"10.20.0.1", "10.20.0.1", {"10.20.0.1"}};
        s.Interfaces.push_back(en5);
    };
    const struct {
        const char* name;
        std::function<void(sim::State&)> change;
        std::string device;
        Strings servers;
    } cases[] = {
        {"a disabled first service is skipped although its device is up", [&](sim::State& s) { ethernet(s, false); },
         "en0", {"192.168.1.1"}},
        {"an enabled first service comes first", [&](sim::State& s) { ethernet(s, true); }, "en5", {"10.20.0.1"}},
        {"manual servers, IPv4 only", [](sim::State& s) { s.service("Wi-Fi")->DNSServers = {"9.9.9.9", "2620:fe::fe"}; },
         "en0", {"9.9.9.9"}},
        {"both servers of the DHCP packet",
         [](sim::State& s) { s.interface("en0")->Lease->DomainNameServers = {"192.168.1.1", "192.168.1.2"}; }, "en0",
         {"192.168.1.1", "192.168.1.2"}},
        {"no usable servers on the first online service: none, though a later one has some",
         [](sim::State& s) {
             s.interface("en0")->Lease.reset();
             s.interface("bridge0")->IPv4 = {{"169.254.3.3", "255.255.0.0", "", ""}};
             s.service("Thunderbolt Bridge")->DNSServers = {"169.254.3.1"};
         },
         "en0", {}},
        {"a device that is down is not online",
         [](sim::State& s) { s.interface("en0")->setFlag("UP", false); }, "", {}},
        {"a device without an address is not online", [](sim::State& s) { s.interface("en0")->IPv4.clear(); }, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row changes the plain home network; without the reset the changes of earlier rows
        // would pile up.
        sim.reset();
        sim.modify(c.change);
        EXPECT_EQ(physicalInterface(run), c.device);
        EXPECT_EQ(networkResolvers(run), c.servers);
    }
}

// The separators stay when a part is missing: no address gives two spaces in the middle, no
// gateway a space at the end. A missing part therefore alters the mark without another part
// sliding into its place. Only the lack of a default route empties the whole mark, which is what
// the health loop's verdict takes as a reason to wait for the network.
TEST_F(NetworkReaders, EgressMarks) {
    const struct {
        const char* name;
        std::function<void(sim::State&)> change;
        std::string mark;
    } cases[] = {
        {"no default route", [](sim::State& s) { std::erase_if(s.Routes, [](auto& r) { return r.Destination == "default"; }); },
         ""},
        {"a device without an address leaves the middle empty",
         [](sim::State& s) { s.interface("en0")->IPv4.clear(); }, "en0  192.168.1.1"},
        {"a default route over a link has no gateway",
         [](sim::State& s) {
             for (auto& r : s.Routes)
                 if (r.Destination == "default") r = {"default", "link#2", "en0", "UCSg"};
         },
         "en0 192.168.1.10 "},
        {"a default route through another network",
         [](sim::State& s) {
             // Device and address stay the same and only the router differs, yet the mark must
             // change, since this is another way out.
             for (auto& r : s.Routes)
                 if (r.Destination == "default") r.Gateway = "192.168.1.254";
         },
         "en0 192.168.1.10 192.168.1.254"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.reset();
        sim.modify(c.change);
        EXPECT_EQ(egressMark(run), c.mark);
    }
}

// Owning the default route takes two things: traffic to the outside leaves through a tun, and this
// tun carries our address.
TEST_F(NetworkReaders, OwnershipOfTheDefaultRoute) {
    // The route to 1.1.1.1 alone decides while it has a device; 8.8.8.8 only stands in when it has none.
    const struct {
        const char* name;
        std::function<void(sim::State&)> change;
        bool ours;
    } cases[] = {
        {"only the lower half through the tun",
         [](sim::State& s) { std::erase_if(s.Routes, [](auto& r) { return r.Destination == "128.0.0.0/1"; }); }, true},
        {"a tun with another address is not ours",
         [](sim::State& s) { s.interface("utun243")->IPv4 = {{"172.19.6.1", "255.255.255.252", "", "172.19.6.2"}}; },
         false},
        {"a host route to 1.1.1.1 through the uplink",
         [](sim::State& s) { s.Routes.push_back({"1.1.1.1", "192.168.1.1", "en0", "UGHS"}); }, false},
        {"no routes at all", [](sim::State& s) { s.Routes.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the complete connected state anew for each row, so no separate reset is needed.
        use(test::tunnelledNetwork());
        sim.modify(c.change);
        EXPECT_EQ(weOwnDefaultRoute(run), c.ours);
    }
}

TEST_F(NetworkReaders, FailingToolsGiveEmptyReadings) {
    // The state must be in place before the failures are added, because it brings its own list of
    // overrides.
    use(test::tunnelledNetwork());
    failTool("/sbin/route");
    failTool("/usr/sbin/networksetup");
    // Narrowed to --dns, the call whose output the resolvers are read from.
    failTool("/usr/sbin/scutil", {"--dns"});
    EXPECT_EQ(egressMark(run), "");
    EXPECT_FALSE(weOwnDefaultRoute(run));
    EXPECT_EQ(physicalInterface(run), "");
    EXPECT_TRUE(networkResolvers(run).empty());
    auto [primary, corporate] = systemResolvers(run);
    EXPECT_TRUE(primary.empty());
    EXPECT_TRUE(corporate.empty());
    // The snapshot keeps what the working tools said.
    EXPECT_EQ(networkSnapshot(run),
              "  default            192.168.1.1        UGScg                 en0\n"
              "  utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
              "  utun243: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n");
}

// Shows which reading depends on which tool. The physical interface needs networksetup and
// ifconfig, so garbage from route leaves it alone; the mark needs route and ifconfig, so garbage
// from networksetup leaves that alone. The resolvers need an online service first and are empty
// whenever the interface is. An error text printed with status 0 is harmless because 1.2.3.4.5 is
// no IPv4 address, and DHCP is asked as usual.
TEST_F(NetworkReaders, FailuresPartWay) {
    const struct {
        const char* name;
        sim::ToolOverride fault;
        std::string device, mark;
        Strings servers;
    } cases[] = {
        // ifconfig is asked per device: the uplink cannot be judged online.
        {"ifconfig fails", {"/sbin/ifconfig", {"en0"}, 1, "", ""}, "", "en0  192.168.1.1", {}},
        {"manual servers unreadable: DHCP still answers", {"/usr/sbin/networksetup", {"-getdnsservers"}, 4, "", ""}, "en0",
         "en0 192.168.1.10 192.168.1.1", {"192.168.1.1"}},
        {"the DHCP packet unreadable", {"/usr/sbin/ipconfig", {"getpacket"}, 1, "", ""}, "en0",
         "en0 192.168.1.10 192.168.1.1", {}},
        {"route prints garbage", {"/sbin/route", {}, 0, "garbage\n\n:::\n", ""}, "en0", "", {"192.168.1.1"}},
        {"networksetup prints garbage", {"/usr/sbin/networksetup", {"-listnetworkserviceorder"}, 0, "(\n(*\n)\n", ""},
         "", "en0 192.168.1.10 192.168.1.1", {}},
        {"a status 0 with an error text", {"/usr/sbin/networksetup", {"-getdnsservers"}, 0, "** Error: 1.2.3.4.5\n", ""},
         "en0", "en0 192.168.1.10 192.168.1.1", {"192.168.1.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.reset();
        // One fault on an otherwise healthy home network, so whatever is missing from the readings
        // follows from that fault.
        sim.modify([&](sim::State& s) { s.ToolOverrides.push_back(c.fault); });
        EXPECT_EQ(physicalInterface(run), c.device);
        EXPECT_EQ(egressMark(run), c.mark);
        EXPECT_EQ(networkResolvers(run), c.servers);
    }
    sim.reset();
    // The tool reports success here, so its text is parsed, nothing is found and the fallback
    // answers, unlike the failed call in the test above.
    failTool("/usr/sbin/scutil", {"--dns"}, "unexpected\n", 0);
    EXPECT_EQ(systemResolvers(run).first, Strings{"1.1.1.1"});
}

// While connected the system's DNS points at the redirection; the health loop
// names the servers of the system's configuration beyond it, not what the
// network's own service happens to offer.
TEST_F(NetworkReaders, TheBrokenDNSCauseNamesTheSystemsPrimaryServers) {
    use(test::tunnelledNetwork());
    // Takes the DHCP answer away, and no manual servers are set, so the network's own list is
    // empty. scutil still works, and a result from the links can therefore only have come from the
    // system's configuration.
    failTool("/usr/sbin/ipconfig", {"getpacket"});
    UserApp app;
    // The links get the simulated runner, so they read the same state as the direct calls in this
    // test.
    healthLinks links = liveHealthLinks(app, run);
    EXPECT_TRUE(networkResolvers(run).empty()) << "the network's own reading is gone";
    EXPECT_EQ(links.primaryResolvers(), Strings{"192.168.1.1"});
    EXPECT_EQ(links.egressMark(), "en0 192.168.1.10 192.168.1.1");
    EXPECT_TRUE(links.weOwnDefaultRoute());
}

TEST_F(NetworkReaders, EveryReadingRunsTheToolsAgain) {
    EXPECT_EQ(egressMark(run), "en0 192.168.1.10 192.168.1.1");
    // Moves the machine to another network between two readings; a remembered answer would show
    // the old mark.
    sim.modify([](sim::State& s) {
        s.interface("en0")->IPv4 = {{"10.0.0.7", "255.255.255.0", "10.0.0.255", ""}};
        for (auto& r : s.Routes)
            if (r.Destination == "default") r.Gateway = "10.0.0.1";
    });
    EXPECT_EQ(egressMark(run), "en0 10.0.0.7 10.0.0.1");
    const auto calls = sim.calls();
    int routeRuns = 0;
    // The comparison counts as 1 or 0. Two runs for two marks also mean that the device and the
    // gateway are taken from the same output, so one mark cannot mix two states of the routing
    // table.
    for (const auto& c : calls) routeRuns += c.Tool == "/sbin/route" && c.Args == Strings{"-n", "get", "default"};
    EXPECT_EQ(routeRuns, 2);
}

}  // namespace
}  // namespace velor
