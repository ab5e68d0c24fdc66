// The simulated network tools against one model: each prints its own macOS
// format, and all of them describe the same network.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/netinfo.h"
#include "sim/tools.h"
#include "tests/support/simnet.h"

namespace velor::sim {
namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

// Calls the tool's entry function inside the test process, with string streams as its standard
// streams and an empty input. The context is filled by position, so this list has to follow the
// field order of ToolContext, and the streams must outlive the call because they can only be
// passed on by reference.
Ran run(ToolMain main, const char* tool, const State& s, std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    ToolContext ctx{"/unused", tool, std::move(args), s, in, out, err, std::nullopt};
    Ran r;
    r.status = main(ctx);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The blank-line separated blocks of an output.
std::vector<std::string> blocks(const std::string& text) {
    // A text that ends in a blank line gives no empty last block, because start then equals the
    // size: "a\n\nb\n\n" gives a and b. After a single final newline the last block keeps it.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\n\n", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// The default Mac with its interfaces and other routes kept, so a lookup outside the local
// networks finds nothing to match.
State withoutDefaultRoute() {
    State s = defaultState();
    std::erase_if(s.Routes, [](const Route& r) { return r.Destination == "default"; });
    return s;
}

TEST(RouteTool, LookupsTakeTheLongestUnscopedPrefix) {
    // The rows hold references to these states, so they are named locals that live as long as the
    // table.
    const State home = defaultState(), tunnelled = test::tunnelledNetwork(), bare = withoutDefaultRoute();
    const struct {
        const char* name;
        const State& state;
        std::vector<std::string> args;
        int status;
        // Fragments the output must and must not contain. Many of the required ones keep the
        // leading padding and the newline, so alignment and line ends are checked along with the
        // values.
        std::vector<std::string> has, hasNot;
    } cases[] = {
        {"default route", home, {"-n", "get", "default"}, 0,
         {"   route to: default\n", "destination: default\n", "       mask: default\n", "    gateway: 192.168.1.1\n",
          "  interface: en0\n", "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"}, {}},
        {"an address by the default route", home, {"-n", "get", "1.1.1.1"}, 0,
         {"   route to: 1.1.1.1\n", "destination: default\n", "  interface: en0\n"}, {}},
        {"the tun's half of the space", tunnelled, {"-n", "get", "1.1.1.1"}, 0,
         {"destination: 0.0.0.0\n", "       mask: 128.0.0.0\n", "    gateway: 172.19.5.2\n", "  interface: utun243\n"},
         {}},
        {"the upper half", tunnelled, {"-n", "get", "203.0.113.7"}, 0,
         {"destination: 128.0.0.0\n", "  interface: utun243\n"}, {}},
        {"a longer prefix beats the tun", tunnelled, {"-n", "get", "10.1.2.3"}, 0,
         {"destination: 10.0.0.0\n", "       mask: 255.0.0.0\n", "  interface: utun4\n"}, {}},
        {"the default route stays with the uplink", tunnelled, {"get", "default"}, 0, {"  interface: en0\n"}, {}},
        {"a scoped host route is not taken; a link route has no gateway", home, {"-n", "get", "192.168.1.1"}, 0,
         {"destination: 192.168.1.0\n", "       mask: 255.255.255.0\n", "  interface: en0\n"}, {"gateway:"}},
        {"the mtu is the interface's", tunnelled, {"-n", "get", "8.8.8.8"}, 0, {"      1400  "}, {}},
        {"no default route", bare, {"-n", "get", "default"}, 1, {}, {"interface"}},
        {"no route at all", bare, {"-n", "get", "8.8.8.8"}, 1, {}, {"interface"}},
        {"not an address", home, {"-n", "get", "example.com"}, 1, {}, {"interface"}},
        {"other modes", home, {"-n", "flush"}, 64, {}, {"interface"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ran r = run(routeMain, "/sbin/route", c.state, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& h : c.has) EXPECT_NE(r.out.find(h), std::string::npos) << "missing " << h << " in\n" << r.out;
        for (const auto& h : c.hasNot) EXPECT_EQ(r.out.find(h), std::string::npos) << "unexpected " << h;
        // Error text and a failing status go together: a lookup that succeeds writes nothing to
        // standard error, and each refusal writes something.
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    }
    EXPECT_EQ(run(routeMain, "/sbin/route", bare, {"-n", "get", "default"}).err,
              "route: writing to routing socket: not in table\n");
}

// Compares whole interface blocks, since tabs, order and the hexadecimal flag word all count. The
// flag word has to agree with the names beside it: 8051 is 8000 for MULTICAST, 40 for RUNNING, 10
// for POINTOPOINT and 1 for UP.
TEST(IfconfigTool, InterfacesInTheirFormat) {
    State s = test::tunnelledNetwork();
    // UP is the lowest bit, so clearing it turns the 8863 that en0 shows into 8862 here, and the
    // name leaves the list as well.
    s.interface("bridge0")->setFlag("UP", false);
    EXPECT_EQ(run(ifconfigMain, "/sbin/ifconfig", s, {"utun243"}).out,
              "utun243: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1400\n"
              "\tinet 172.19.5.1 --> 172.19.5.2 netmask 0xfffffffc\n");
    EXPECT_EQ(run(ifconfigMain, "/sbin/ifconfig", s, {"en0"}).out,
              "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
              "\tether a4:83:e7:1c:2d:3e\n"
              "\tinet 192.168.1.10 netmask 0xffffff00 broadcast 192.168.1.255\n"
              "\tmedia: autoselect\n"
              "\tstatus: active\n");
    EXPECT_EQ(run(ifconfigMain, "/sbin/ifconfig", s, {"bridge0"}).out,
              "bridge0: flags=8862<BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
              "\tether 36:0f:1a:2b:3c:40\n"
              "\tmedia: autoselect\n"
              "\tstatus: inactive\n");
    EXPECT_EQ(run(ifconfigMain, "/sbin/ifconfig", s, {"-l"}).out, "lo0 en0 bridge0 utun4 utun243\n");

    Ran all = run(ifconfigMain, "/sbin/ifconfig", s, {});
    std::string each;
    for (const auto& i : s.Interfaces) each += run(ifconfigMain, "/sbin/ifconfig", s, {i.Name}).out;
    EXPECT_EQ(all.out, each);
    EXPECT_EQ(all.status, 0);

    Ran missing = run(ifconfigMain, "/sbin/ifconfig", s, {"en9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ifconfig: interface en9 does not exist\n");
}

TEST(IpconfigTool, PacketOfTheLeaseOnly) {
    State s = defaultState();
    // Two servers, so that the joining with a comma and a space shows in the packet. Lease is
    // dereferenced directly, which relies on the default state giving en0 one.
    s.interface("en0")->Lease->DomainNameServers = {"192.168.1.1", "192.168.1.2"};
    Ran packet = run(ipconfigMain, "/usr/sbin/ipconfig", s, {"getpacket", "en0"});
    EXPECT_EQ(packet.status, 0);
    // The newline in front ties each key to the start of a line, so a key that merely ends in the
    // same letters does not match.
    EXPECT_NE(packet.out.find("\nyiaddr = 192.168.1.10\n"), std::string::npos);
    EXPECT_NE(packet.out.find("\nchaddr = a4:83:e7:1c:2d:3e\n"), std::string::npos);
    EXPECT_NE(packet.out.find("\nrouter (ip_mult): {192.168.1.1}\n"), std::string::npos);
    EXPECT_NE(packet.out.find("\ndomain_name_server (ip_mult): {192.168.1.1, 192.168.1.2}\n"), std::string::npos);

    // bridge0 is in the model and en9 is not, yet both give status 1 and no output, so a caller
    // cannot tell the two apart by these.
    for (const char* device : {"bridge0", "en9"}) {
        Ran none = run(ipconfigMain, "/usr/sbin/ipconfig", s, {"getpacket", device});
        EXPECT_EQ(none.status, 1) << device;
        EXPECT_EQ(none.out, "") << device;
    }
    EXPECT_EQ(run(ipconfigMain, "/usr/sbin/ipconfig", s, {"getifaddr", "en0"}).out, "192.168.1.10\n");
    EXPECT_EQ(run(ipconfigMain, "/usr/sbin/ipconfig", s, {"getifaddr", "bridge0"}).status, 1);
}

TEST(NetworksetupTool, ServiceOrderAndManualServers) {
    State s = defaultState();
    // A disabled service placed first shows that it is marked with an asterisk and uses up no
    // number: Wi-Fi behind it is still (1).
    s.Services.insert(s.Services.begin(), {"E1", "USB LAN", "USB 10/100/1000 LAN", "en7", false, {}});
    s.Services.push_back({"V1", "Corp VPN", "Corp VPN", "", true, {}});
    s.service("Wi-Fi")->DNSServers = {"9.9.9.9", "2620:fe::fe"};
    EXPECT_EQ(run(networksetupMain, "/usr/sbin/networksetup", s, {"-listnetworkserviceorder"}).out,
              "An asterisk (*) denotes that a network service is disabled.\n"
              "(*) USB LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n\n"
              "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
              "(2) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n\n"
              "(3) Corp VPN\n(Hardware Port: Corp VPN, Device: )\n\n");
    EXPECT_EQ(run(networksetupMain, "/usr/sbin/networksetup", s, {"-getdnsservers", "Wi-Fi"}).out,
              "9.9.9.9\n2620:fe::fe\n");
    EXPECT_EQ(run(networksetupMain, "/usr/sbin/networksetup", s, {"-getdnsservers", "Thunderbolt Bridge"}).out,
              "There aren't any DNS Servers set on Thunderbolt Bridge.\n");
    Ran unknown = run(networksetupMain, "/usr/sbin/networksetup", s, {"-getdnsservers", "Wi-Fx"});
    EXPECT_EQ(unknown.status, 4);
    EXPECT_EQ(unknown.out, "Wi-Fx is not a recognized network service.\n** Error: The parameters were not valid.\n");
}

TEST(PsTool, ColumnsAndSelection) {
    const State s = test::tunnelledNetwork();
    // A title after the equals sign replaces the column head, and when the titles are all empty
    // the header line goes away. Processes come in the order of the model's table, as -A shows
    // with 777 after 4242. Status 1 covers a pid that is not there, an unknown column and a
    // malformed pid.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-o", "comm=", "-p", "4242"}, 0, "/Applications/Velor.app/Contents/Resources/netcore\n"},
        {{"-p", "777", "-o", "comm="}, 0, "/Applications/Other VPN.app/Contents/MacOS/othervpn\n"},
        {{"-o", "comm=", "-p", "999"}, 1, ""},
        // A title takes the rest of its list, so empty titles need one -o each.
        {{"-o", "pid=", "-o", "ucomm=", "-p", "1,4242"}, 0, "    1 launchd\n 4242 netcore\n"},
        {{"-o", "pid=,ucomm", "-p", "1"}, 0, ",ucomm\n    1\n"},
        {{"-o", "pid,uid,comm", "-p", "777"}, 0,
         "  PID   UID COMM\n  777   501 /Applications/Other VPN.app/Contents/MacOS/othervpn\n"},
        {{"-A", "-o", "pid="}, 0, "    1\n 4242\n  777\n"},
        {{"-o", "bogus=", "-p", "1"}, 1, ""},
        {{"-p", "12x"}, 1, ""},
    };
    for (const auto& c : cases) {
        Ran r = run(psMain, "/bin/ps", s, c.args);
        // The message uses the first two arguments, so a new row needs at least two.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    }
}

TEST(NetstatTool, RoutingTableWithShortDestinations) {
    Ran r = run(netstatMain, "/usr/sbin/netstat", test::tunnelledNetwork(), {"-rn", "-f", "inet"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Routing tables\n\nInternet:\n"
              "Destination        Gateway            Flags               Netif Expire\n"
              "default            192.168.1.1        UGScg                 en0       \n"
              "127                127.0.0.1          UCS                   lo0       \n"
              "192.168.1          link#2             UCS                   en0       \n"
              "192.168.1.1        link#2             UHLWIir               en0       \n"
              "0/1                172.19.5.2         UGSc                utun243       \n"
              "128/1              172.19.5.2         UGSc                utun243       \n"
              "10                 10.8.0.1           UGSc                utun4       \n");
    // Without -f both address families are printed, and the order of the letters in -nr makes no
    // difference. Leaving out r altogether is refused with 64.
    Ran both = run(netstatMain, "/usr/sbin/netstat", defaultState(), {"-nr"});
    EXPECT_EQ(both.status, 0);
    EXPECT_NE(both.out.find("\nInternet6:\n"), std::string::npos);
    EXPECT_EQ(run(netstatMain, "/usr/sbin/netstat", defaultState(), {"-n"}).status, 64);
}

TEST(ScutilDNS, ResolversFollowTheDynamicStore) {
    Ran r = run(scutilMain, "/usr/sbin/scutil", test::tunnelledNetwork(), {"--dns"});
    ASSERT_EQ(r.status, 0);
    auto b = blocks(r.out);
    // Block 0 is the title, blocks 1 to 10 are the resolvers, so resolver #n is b[n], and blocks
    // 11 and 12 are the scoped heading and its one resolver. The size is asserted because fixed
    // indexes follow.
    ASSERT_EQ(b.size(), 13u) << r.out;
    EXPECT_EQ(b[0], "DNS configuration");
    // The redirection claims every name ahead of the primary service.
    EXPECT_EQ(b[1],
              "resolver #1\n  nameserver[0] : 203.0.113.53\n  flags    : Supplemental, Request A records\n"
              "  reach    : 0x00000002 (Reachable)");
    EXPECT_EQ(b[2],
              "resolver #2\n  nameserver[0] : 192.168.1.1\n  if_index : 2 (en0)\n  flags    : Request A records\n"
              "  reach    : 0x00000002 (Reachable)");
    // The other client's split DNS and its mirror.
    for (int i : {3, 4}) {
        // The two blocks differ only in number and order: 102400 + 3 - 3 is 102400 for the third,
        // and the fourth gets 102401.
        EXPECT_EQ(b[i], "resolver #" + std::to_string(i) + "\n  domain   : corp.example\n  nameserver[0] : 10.0.0.53\n"
                        "  flags    : Supplemental, Request A records\n  reach    : 0x00000002 (Reachable)\n"
                        "  order    : " + std::to_string(102400 + i - 3));
    }
    EXPECT_EQ(b[5].substr(0, b[5].find("\n  timeout")), "resolver #5\n  domain   : local\n  options  : mdns");
    EXPECT_EQ(b[11], "DNS configuration (for scoped queries)");
    EXPECT_EQ(b[12],
              "resolver #1\n  nameserver[0] : 192.168.1.1\n  if_index : 2 (en0)\n"
              "  flags    : Scoped, Request A records\n  reach    : 0x00000002 (Reachable)");
}

TEST(ScutilDNS, PrimaryServiceAndItsServers) {
    // Each case changes the home Mac and says what the first resolver holds.
    const struct {
        const char* name;
        void (*change)(State&);
        std::string first;
    } cases[] = {
        {"servers set by hand win over the learned ones",
         [](State& s) { s.service("Wi-Fi")->DNSServers = {"9.9.9.9"}; },
         "resolver #1\n  nameserver[0] : 9.9.9.9\n  if_index : 2 (en0)\n"},
        {"search domains and domain name of the service",
         [](State& s) {
             // A reference into the store, so the two keys are added beside the learned server
             // address, which the expected text still shows.
             auto& d = s.DynamicStore["State:/Network/Service/8B1F0A39-2C6E-4B9A-9C67-3D1E5F0A1B2C/DNS"];
             d["SearchDomains"] = StoreValue::array({"home", "lan"});
             d["DomainName"] = StoreValue::text("home");
         },
         "resolver #1\n  search domain[0] : home\n  search domain[1] : lan\n  domain   : home\n"
         "  nameserver[0] : 192.168.1.1\n"},
        {"a disabled service has no resolvers",
         [](State& s) { s.service("Wi-Fi")->Enabled = false; }, "resolver #1\n  domain   : local\n"},
        {"nor has a service whose device is down",
         [](State& s) { s.interface("en0")->setFlag("UP", false); }, "resolver #1\n  domain   : local\n"},
        {"the system's primary service comes first",
         [](State& s) {
             // Three things are set for the bridge: an address, a DNS entry for its service and
             // its ID as the global PrimaryService. The first resolver then names bridge0 instead
             // of en0.
             auto* br = s.interface("bridge0");
             br->IPv4 = {{"169.254.10.1", "255.255.0.0", "", ""}};
             s.DynamicStore["State:/Network/Service/2D4E6F80-91A2-4B3C-8D5E-6F708192A3B4/DNS"] = {
                 {"ServerAddresses", StoreValue::array({"169.254.10.2"})}};
             s.DynamicStore["State:/Network/Global/IPv4"]["PrimaryService"] =
                 StoreValue::text("2D4E6F80-91A2-4B3C-8D5E-6F708192A3B4");
         },
         "resolver #1\n  nameserver[0] : 169.254.10.2\n  if_index : 3 (bridge0)\n"},
    };
    for (const auto& c : cases) {
        State s = defaultState();
        c.change(s);
        Ran r = run(scutilMain, "/usr/sbin/scutil", s, {"--dns"});
        auto b = blocks(r.out);
        ASSERT_GE(b.size(), 2u) << c.name;
        // Only the start of the first resolver is compared. When the Wi-Fi service drops out, the
        // resolver for local moves up to #1.
        EXPECT_EQ(b[1].substr(0, c.first.size()), c.first) << c.name << "\n" << r.out;
    }
}

TEST(ScutilDNS, OtherModesAreRefusedHere) {
    Ran r = run(scutilMain, "/usr/sbin/scutil", defaultState(), {"--proxy"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace velor::sim
