/*
 * Pins the JSON forms of channels, the configuration and the remembered state, comparing exact
 * text in one direction and decoded values in the other. Two decoding policies stand side by side:
 * a configuration with a wrong type is refused with the member's path in the message, while state
 * decoding has no error result and keeps whatever it can use. Small builders supply the channels,
 * and only the loading test touches the disk.
 */
#include "helper/channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/paths.h"

using namespace velor;

namespace {

// Each member set here differs from its default, so one that the encoder or decoder drops shows up
// in a comparison. The name is not ASCII and the certificate holds line breaks: the first is
// written as plain UTF-8, the second as \n escapes.
Channel fullChannel() {
    Channel c;
    c.ID = "center-1";
    c.Name = "Амстердам";
    c.Type = "quic";
    c.Server = "198.51.100.7";
    c.Port = 443;
    c.SNI = "node.example";
    c.UUID = "u-1";
    c.Flow = "f";
    c.PublicKey = "pk";
    c.ShortID = "ab";
    c.Password = "secret";
    c.ObfsPassword = "obfs";
    c.Certificate = "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n";
    c.Transport = "gecko";
    c.ServerPorts = {"20000:20100", "30000:30010"};
    c.HopInterval = "30s";
    c.GeckoMin = 64;
    c.GeckoMax = 1200;
    return c;
}

// Comparing a result with this channel also proves that its other members stayed at their
// defaults.
Channel withID(const char* id) {
    Channel c;
    c.ID = id;
    return c;
}

}  // namespace

TEST(ChannelJSON, KeysInFieldOrderAndOptionalMembersLeftOutWhenEmpty) {
    Channel bare;
    bare.ID = "a";
    bare.Type = "tls";
    struct Case {
        const char* name;
        Channel c;
        std::string want;
    } cases[] = {
        {"bare: the six plain members always appear, even empty or zero", bare,
         R"({"id":"a","name":"","type":"tls","server":"","port":0,"sni":""})"},
        {"full: every member in order", fullChannel(),
         R"({"id":"center-1","name":"Амстердам","type":"quic","server":"198.51.100.7","port":443,)"
         R"("sni":"node.example","uuid":"u-1","flow":"f","public_key":"pk","short_id":"ab",)"
         R"("password":"secret","obfs_password":"obfs",)"
         R"("certificate":"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",)"
         R"("transport":"gecko","server_ports":["20000:20100","30000:30010"],"hop_interval":"30s",)"
         R"("gecko_min":64,"gecko_max":1200})"},
    };
    for (const auto& tc : cases) {
        // For valid text both encoders must give the same bytes. They part only on text that is
        // not UTF-8, where the exact one refuses.
        EXPECT_EQ(encodeChannel(tc.c), tc.want) << tc.name;
        auto exact = encodeChannelExact(tc.c);
        ASSERT_TRUE(exact) << tc.name;
        EXPECT_EQ(*exact, tc.want) << tc.name;
        // Decoding starts from the expected text, not from the encoder's output, so an error made
        // alike in both directions cannot cancel out.
        auto back = decodeChannel(nlohmann::json::parse(tc.want));
        ASSERT_TRUE(back) << tc.name << ": " << back.error().message;
        EXPECT_EQ(*back, tc.c) << tc.name;
    }
}

TEST(ChannelJSON, TextThatIsNotUTF8) {
    Channel c;
    // The byte 0xFF cannot occur in UTF-8. The lenient encoder puts U+FFFD in its place, whose
    // bytes are EF BF BD.
    c.Name = "bad\xff";
    EXPECT_FALSE(encodeChannelExact(c));
    // The lenient form still produces a document for the wire.
    EXPECT_NE(encodeChannel(c).find("\"name\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(ChannelJSON, OverUDPOnlyForQuic) {
    // The comparison is case-sensitive, so "QUIC" does not count, and an empty type does not
    // either.
    for (auto [type, want] : std::vector<std::pair<std::string, bool>>{
             {"quic", true}, {"tls", false}, {"reality", false}, {"QUIC", false}, {"", false}}) {
        Channel c;
        c.Type = type;
        EXPECT_EQ(c.overUDP(), want) << type;
    }
}

TEST(ConfigFile, ExtraKeysIgnoredAndMissingKeysKeepZero) {
    // A null value is treated like an absent key, for strings and arrays alike, and an unknown key
    // is skipped whatever is nested in it.
    auto c = decodeConfig(R"({
        "interface": "en0", "engine_port": 2080, "future": {"x": [1, 2]},
        "channels": [{"id": "a", "port": 443, "extra": true, "server_ports": null},
                     {"id": "b", "name": null}]
    })");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->Interface, "en0");
    EXPECT_EQ(c->ControlPort, 0);
    EXPECT_EQ(c->EnginePort, 2080);
    EXPECT_EQ(c->TrafficPort, 0);
    ASSERT_EQ(c->Channels.size(), 2u);
    EXPECT_EQ(c->Channels[0].ID, "a");
    EXPECT_EQ(c->Channels[0].Port, 443);
    EXPECT_TRUE(c->Channels[0].ServerPorts.empty());
    EXPECT_EQ(c->Channels[1].ID, "b");
    EXPECT_EQ(c->Channels[1].Name, "");
}

TEST(ConfigFile, WrongTypesFailWithTheMemberNamed) {
    // The path starts at the top-level key and array positions count from 0, so the second
    // channel's port is channels[1].port. The top-level value has no key and is called "channels
    // list". 18446744073709551615 is 2^64 - 1, an integer by type but beyond the signed 64-bit
    // range, so it gets a range message and not a type message.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {R"({"channels":[{"id":"a","port":"443"}]})", "channels[0].port: expected an integer, got a string"},
        {R"({"channels":[{},{"port":443.5}]})", "channels[1].port: expected an integer, got a fractional number"},
        {R"({"engine_port":"2080"})", "engine_port: expected an integer, got a string"},
        {R"({"interface":7})", "interface: expected a string, got an integer"},
        {R"({"channels":{"id":"a"}})", "channels: expected an array, got an object"},
        {R"({"channels":["a"]})", "channels[0]: expected an object, got a string"},
        {R"({"channels":[{"server_ports":["1:2",3]}]})", "channels[0].server_ports[1]: expected a string, got an integer"},
        {R"({"channels":[{"gecko_max":true}]})", "channels[0].gecko_max: expected an integer, got a boolean"},
        {R"({"traffic_port":18446744073709551615})", "traffic_port: integer out of range"},
        {R"([])", "channels list: expected an object, got an array"},
    };
    for (const auto& tc : cases) {
        auto c = decodeConfig(tc.text);
        ASSERT_FALSE(c) << tc.text;
        EXPECT_EQ(c.error().message, tc.want) << tc.text;
    }
}

TEST(ConfigFile, LoadReportsReadAndSyntaxErrors) {
    test::TempDir dir;
    auto missing = loadConfig(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + (dir / "none.json") + ": no such file or directory");

    // The array and the object are never closed, so the file can be read but not parsed.
    test::writeFile(dir / "broken.json", R"({"channels": [)");
    auto broken = loadConfig(dir / "broken.json");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("parse error"), std::string::npos) << broken.error().message;
    // The parser's description is passed on, but without the library's bracketed exception prefix.
    EXPECT_EQ(broken.error().message.find("[json.exception"), std::string::npos) << broken.error().message;

    test::writeFile(dir / "ok.json", R"({"traffic_port": 9090, "channels": [{"id": "x", "type": "quic"}]})");
    auto ok = loadConfig(dir / "ok.json");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->TrafficPort, 9090);
    ASSERT_EQ(ok->Channels.size(), 1u);
    EXPECT_TRUE(ok->Channels[0].overUDP());
}

TEST(ConfigFile, EncodesInFieldOrder) {
    Config c;
    c.Interface = "en1";
    // The three ports get different numbers, so a swap between their keys would change the text.
    c.ControlPort = 1;
    c.EnginePort = 2;
    c.TrafficPort = 3;
    c.Channels.push_back(withID("a"));
    EXPECT_EQ(configJSON(c).dump(),
              R"({"interface":"en1","control_port":1,"engine_port":2,"traffic_port":3,)"
              R"("channels":[{"id":"a","name":"","type":"","server":"","port":0,"sni":""}]})");
}

TEST(PublicChannels, KeepOnlyTheSevenPublicMembers) {
    Channel full = fullChannel();
    auto out = publicChannels({full, withID("b")});
    ASSERT_EQ(out.size(), 2u);
    // The expected channel is built from an empty one, member by member. A password, UUID or
    // certificate that slipped through would therefore break the equality below.
    Channel want;
    want.ID = full.ID;
    want.Name = full.Name;
    want.Type = full.Type;
    want.Server = full.Server;
    want.Port = full.Port;
    want.SNI = full.SNI;
    want.Transport = full.Transport;
    EXPECT_EQ(out[0], want);
    EXPECT_EQ(out[1], withID("b"));
    EXPECT_TRUE(publicChannels({}).empty());
}

TEST(StateFile, LenientDecoding) {
    // A syntax error loses the whole state, a wrong type only the member that has it. Values are
    // not converted: "9" and 1.5 both leave best_bps at 0. A memo that is not an object gives no
    // entry, while an object with unusable members still gives one with defaults, as "b" with {0,
    // ""} shows.
    struct Case {
        const char* name;
        const char* text;
        std::string channel;
        bool autoconnect;
        std::map<std::string, std::pair<int64_t, std::string>> speeds;
    } cases[] = {
        {"empty file", "", "", false, {}},
        {"not JSON", "{\"channel\":", "", false, {}},
        {"not an object", "[\"a\"]", "", false, {}},
        {"full", R"({"channel":"a","autoconnect":true,"speeds":{"a":{"best_bps":5,"checked_at":"t"}}})", "a", true,
         {{"a", {5, "t"}}}},
        {"wrong-typed channel skipped, the rest kept", R"({"channel":5,"autoconnect":true})", "", true, {}},
        {"wrong-typed autoconnect skipped", R"({"channel":"b","autoconnect":"yes"})", "b", false, {}},
        {"speeds not an object", R"({"channel":"c","speeds":[1]})", "c", false, {}},
        {"a memo that is not an object is skipped", R"({"speeds":{"a":7,"b":{"best_bps":9}}})", "", false,
         {{"b", {9, ""}}}},
        {"wrong-typed memo members skipped",
         R"({"speeds":{"a":{"best_bps":"9","checked_at":"t"},"b":{"best_bps":1.5},"c":{"best_bps":3,"checked_at":4}}})",
         "", false, {{"a", {0, "t"}}, {"b", {0, ""}}, {"c", {3, ""}}}},
    };
    for (const auto& tc : cases) {
        State s = decodeState(tc.text);
        EXPECT_EQ(s.Channel, tc.channel) << tc.name;
        EXPECT_EQ(s.Autoconnect, tc.autoconnect) << tc.name;
        // The memos are copied into plain pairs, which the test can compare and print as one map.
        std::map<std::string, std::pair<int64_t, std::string>> got;
        for (const auto& [id, m] : s.Speeds) got[id] = {m.BestBps, m.CheckedAt};
        EXPECT_EQ(got, tc.speeds) << tc.name;
    }
}

TEST(StateFile, EncodingLeavesOutOffAndEmptyMembers) {
    State only;
    only.Channel = "a";
    EXPECT_EQ(encodeState(only), R"({"channel":"a"})");
    // The channel key is written even when empty; autoconnect and speeds appear only when on or
    // filled.
    EXPECT_EQ(encodeState(State{}), R"({"channel":""})");

    State full;
    full.Channel = "b";
    full.Autoconnect = true;
    // "b" is added before "a", yet the text lists "a" first: memos are written in key order. An
    // empty check time leaves checked_at out, as in the memo of "a".
    full.Speeds["b"] = {20'000'000, "2027-01-15T11:00:00+03:00"};
    full.Speeds["a"] = {7, ""};
    std::string text = encodeState(full);
    EXPECT_EQ(text, R"({"channel":"b","autoconnect":true,"speeds":{"a":{"best_bps":7},)"
                    R"("b":{"best_bps":20000000,"checked_at":"2027-01-15T11:00:00+03:00"}}})");
    // Reading the text back must restore the values, so the encoder may leave out only what the
    // decoder fills in with the same default.
    State back = decodeState(text);
    EXPECT_EQ(back.Channel, "b");
    EXPECT_TRUE(back.Autoconnect);
    ASSERT_EQ(back.Speeds.size(), 2u);
    EXPECT_EQ(back.Speeds["b"].BestBps, 20'000'000);
    EXPECT_EQ(back.Speeds["b"].CheckedAt, "2027-01-15T11:00:00+03:00");
}
