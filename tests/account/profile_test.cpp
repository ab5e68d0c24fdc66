// The personal profile: typed decoding and its conversion into checked channels.
#include <gtest/gtest.h>

#include <functional>

#include "helper/account/profile.h"
#include "tests/account/bootstrap_fixture.h"

namespace velor {
namespace {

using test::BootstrapTest;

// One text answers both an empty device id and a certificate other than the list's, so a case
// expecting it can't tell which of the two checks refused.
const std::string kMismatch = "сертификат профиля не совпадает с подписанным списком";

// Builders for profiles that convert cleanly against signedList(). Tests take one and spoil a
// single value, so a refusal can be put down to that edit; a builder that stopped converting would
// blur the refusal cases.
class ProfileTest : public BootstrapTest {
protected:
    // The decode result is dereferenced without a check, so good() has to stay a list that
    // decodes.
    bootstrap signedList() const { return *decodeBootstrap(good().body()); }

    // Sets only what a salamander channel needs. Port ranges, hop interval and gecko sizes keep
    // their defaults, so a test that wants them fills them in itself.
    static centerProfileChannel hy2(std::string id) {
        centerProfileChannel c;
        c.ID = std::move(id);
        c.Type = "hysteria2";
        c.Transport = "salamander";
        c.Port = 443;
        c.ObfsPassword = "obfs";
        c.Password = "personal";
        return c;
    }

    // The certificate is the fixture's caPEM because conversion compares it with the signed list.
    // Exactly one node with one channel: the cases below edit Nodes[0].Channels[0] directly and
    // expect a single converted channel.
    centerProfile profile() const {
        centerProfile p;
        p.DeviceID = "dev-1";
        p.Certificate = caPEM;
        centerProfileNode n;
        n.NodeID = "de-1";
        n.Name = "Германия";
        n.Address = "198.51.100.20";
        n.ServerName = "de1.test";
        n.Channels = {hy2("a")};
        p.Nodes = {n};
        return p;
    }

    // n nodes of one channel each, the first `drained` of them drained.
    centerProfile wide(size_t n, size_t drained = 0) const {
        // Nodes are copies of one base and differ only in id and drain flag. They all carry
        // channel "a", and the node id is what sets them apart.
        centerProfile p = profile();
        centerProfileNode base = p.Nodes[0];
        p.Nodes.clear();
        for (size_t i = 0; i < n; ++i) {
            centerProfileNode node = base;
            node.NodeID = "n" + std::to_string(i);
            // wide(129, 1) drains n0 alone and leaves 128 usable channels; with the default 0 the
            // comparison is never true and no node drains.
            node.Drain = i < drained;
            p.Nodes.push_back(node);
        }
        return p;
    }
};

TEST_F(ProfileTest, DecodesTheRepliesMembers) {
    // Unknown members sit at the top level, in the subscription and in a channel, and must be
    // ignored at each. The null name has to decode as an empty string, and the negative end time
    // and the "PEM" certificate pass because decoding checks types, not meaning.
    const std::string reply = R"({
        "allow_server_selection": true, "device_id": "dev-1", "refresh_seconds": 600,
        "certificate": "PEM", "unknown": [1, 2, {"x": null}],
        "subscription": {"active": true, "plan_name": "Год", "ends_at": -5, "plan_id": "y"},
        "nodes": [{"node_id": "de-1", "name": null, "address": "198.51.100.20", "server_name": "de1.test",
                   "drain": true, "channels": [{"id": "a", "type": "hysteria2", "transport": "gecko", "port": 443,
                   "server_ports": ["1:2"], "hop_interval": "10s", "obfs_password": "o", "password": "p",
                   "gecko_min": 1, "gecko_max": 2, "extra": "ignored"}]}]
    })";
    auto p = decodeCenterProfile(reply);
    ASSERT_TRUE(p) << p.error().message;
    centerProfile want;
    want.AllowServerSelection = true;
    want.DeviceID = "dev-1";
    want.RefreshSeconds = 600;
    want.Certificate = "PEM";
    want.Subscription = {true, "Год", -5};
    // Filled by position, so the values follow the declaration order of the node and channel
    // fields; reordering those structs means reordering this line too.
    want.Nodes = {{"de-1", "", "198.51.100.20", "de1.test", true,
                   {{"a", "hysteria2", "gecko", 443, {"1:2"}, "10s", "o", "p", 1, 2}}}};
    EXPECT_EQ(*p, want);

    // Each text holds one wrongly typed value, and the message must give its full path with
    // zero-based indexes. In the two-channel text the port of channel 0 is fine and the fault lies
    // in the second, hence channels[1]. When the root itself has the wrong type, the path is just
    // "profile".
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"allow_server_selection": "yes"})", "allow_server_selection: expected a boolean, got a string"},
        {R"({"refresh_seconds": 1.5})", "refresh_seconds: expected an integer, got a fractional number"},
        {R"({"subscription": []})", "subscription: expected an object, got an array"},
        {R"({"subscription": {"ends_at": "soon"}})", "subscription.ends_at: expected an integer, got a string"},
        {R"({"nodes": {}})", "nodes: expected an array, got an object"},
        {R"({"nodes": [{"drain": 1}]})", "nodes[0].drain: expected a boolean, got an integer"},
        {R"({"nodes": [{"channels": [{"port": 443}, {"gecko_max": "9"}]}]})",
         "nodes[0].channels[1].gecko_max: expected an integer, got a string"},
        {R"({"nodes": [{"channels": [{"server_ports": [1]}]}]})",
         "nodes[0].channels[0].server_ports[0]: expected a string, got an integer"},
        {R"("profile")", "profile: expected an object, got a string"},
    };
    for (const auto& c : cases) {
        auto r = decodeCenterProfile(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // The brackets balance, so this is well-formed JSON: 64 arrays inside one object. The depth
    // refusal has to come ahead of the type error that an array in the place of a node would
    // otherwise give.
    EXPECT_EQ(decodeCenterProfile("{\"nodes\":" + std::string(64, '[') + std::string(64, ']') + "}").error().message,
              "json too deep");
}

// Results come in node order and, within a node, in channel order; the indexes below rely on that.
// The second node brings the variations: no name, an IPv6 address, and a gecko channel with port
// ranges.
TEST_F(ProfileTest, ChannelsOfTheProfile) {
    centerProfile p = profile();
    centerProfileNode second = p.Nodes[0];
    second.NodeID = "nl-1";
    second.Name = "";
    second.Address = "2001:db8::20";
    second.ServerName = "nl1.test";
    centerProfileChannel ranged = hy2("b");
    ranged.Transport = "gecko";
    ranged.ServerPorts = {"20000:30000"};
    ranged.HopInterval = "20s";
    ranged.GeckoMin = 100;
    ranged.GeckoMax = 1300;
    // Channel id "a" is used by both nodes on purpose. The converted id includes the node id,
    // giving center-de-1-a and center-nl-1-a, so they don't collide.
    second.Channels = {hy2("a"), ranged};
    p.Nodes.push_back(second);
    auto got = p.channels(signedList());
    ASSERT_TRUE(got) << got.error().message;
    // Fatal, because the lines below index up to element 2.
    ASSERT_EQ(got->size(), 3u);

    // Compared as a whole, so fields not set here are expected at their defaults. Note the
    // renamings: type hysteria2 becomes "quic" and the server name becomes the SNI.
    Channel want;
    want.ID = "center-de-1-a";
    want.Name = "Германия";
    want.Type = "quic";
    want.Server = "198.51.100.20";
    want.Port = 443;
    want.SNI = "de1.test";
    want.Password = "personal";
    want.ObfsPassword = "obfs";
    want.Certificate = caPEM;
    want.Transport = "salamander";
    EXPECT_EQ((*got)[0], want);
    EXPECT_EQ((*got)[1].ID, "center-nl-1-a");
    EXPECT_EQ((*got)[1].Name, "nl-1") << "an empty name falls back to the node id";
    EXPECT_EQ((*got)[1].Server, "2001:db8::20");
    Channel third = (*got)[2];
    EXPECT_EQ(third.ID, "center-nl-1-b");
    EXPECT_EQ(third.Transport, "gecko");
    EXPECT_EQ(third.ServerPorts, std::vector<std::string>{"20000:30000"});
    EXPECT_EQ(third.HopInterval, "20s");
    EXPECT_EQ(third.GeckoMin, 100);
    EXPECT_EQ(third.GeckoMax, 1300);
}

// Cases with two faults pin which refusal wins: the mismatch beats an unsupported type, an
// unsupported type beats an earlier channel's bad port, and a bad channel at node 200 of 300 beats
// the size limit. The limit of 128 counts channels left after drained nodes are dropped.
TEST_F(ProfileTest, ConversionRefusalsInTheirOrder) {
    using Edit = std::function<void(centerProfile&)>;
    struct Case {
        const char* name;
        centerProfile p;
        Edit edit;
        std::string error;  // empty: converts
        size_t channels = 0;
    };
    // Lifts an edit of one channel to an edit of the profile. f is captured by value because the
    // returned lambda outlives this call's parameter.
    auto first = [](std::function<void(centerProfileChannel&)> f) {
        return [f](centerProfile& p) { f(p.Nodes[0].Channels[0]); };
    };
    const std::vector<Case> cases = {
        {"as made", profile(), {}, "", 1},
        {"no device id", profile(), [](auto& p) { p.DeviceID = ""; }, kMismatch},
        {"another certificate", profile(), [&](auto& p) { p.Certificate = ca.issueCertificate({test::kNow - 60, test::kNow + 60}); },
         kMismatch},
        {"the certificate with one more line feed", profile(), [](auto& p) { p.Certificate += "\n"; }, kMismatch},
        {"mismatch before an unsupported channel", profile(),
         [](auto& p) { p.DeviceID = ""; p.Nodes[0].Channels[0].Type = "vless"; }, kMismatch},
        {"unsupported channel type", profile(), first([](auto& c) { c.Type = "vless"; }), "неподдерживаемый канал профиля"},
        {"type in capitals", profile(), first([](auto& c) { c.Type = "Hysteria2"; }), "неподдерживаемый канал профиля"},
        {"an unsupported channel refuses the whole profile, even after a bad one", profile(),
         [](auto& p) {
             // Port 0 comes first in channel order, yet the answer must name the type of the
             // second channel.
             p.Nodes[0].Channels[0].Port = 0;
             p.Nodes[0].Channels.push_back(hy2("b"));
             p.Nodes[0].Channels[1].Type = "tuic";
         },
         "неподдерживаемый канал профиля"},
        {"drained nodes are skipped whole", profile(),
         [](auto& p) {
             // The drained copy goes in front and carries a type that would refuse the whole
             // profile. One converted channel shows that the node is skipped before its channels
             // are looked at.
             centerProfileNode d = p.Nodes[0];
             d.Drain = true;
             d.NodeID = "old";
             d.Channels[0].Type = "vless";
             p.Nodes.insert(p.Nodes.begin(), d);
         },
         "", 1},
        {"ranges without an interval get no default", profile(), first([](auto& c) { c.ServerPorts = {"20000:30000"}; }),
         "неверный интервал смены портов"},
        {"a channel's check", profile(), first([](auto& c) { c.Password = ""; }), "повреждён канал центра"},
        {"a node's address", profile(), [](auto& p) { p.Nodes[0].Address = "192.168.1.1"; }, "недопустимый адрес сервера"},
        {"128 channels", wide(128), {}, "", 128},
        {"129 channels", wide(129), {}, "слишком большой профиль"},
        {"129 channels, one drained", wide(129, 1), {}, "", 128},
        {"a bad channel among too many", wide(300), [](auto& p) { p.Nodes[200].Channels[0].Transport = ""; },
         "неподдерживаемая обфускация"},
        {"no nodes", wide(0), {}, "", 0},
    };
    const bootstrap b = signedList();
    for (const auto& c : cases) {
        centerProfile p = c.p;
        // Cases given {} hold an empty std::function, and calling one throws
        // std::bad_function_call.
        if (c.edit) c.edit(p);
        auto r = p.channels(b);
        // The size is read only where conversion was expected, since a refused result has no
        // channels to count.
        if (test::expectOutcome(r, c.error, c.name) && c.error.empty()) {
            EXPECT_EQ(r->size(), c.channels) << c.name;
        }
    }
}

}  // namespace
}  // namespace velor
