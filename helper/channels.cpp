/*
 * Converts channels, the channel list configuration and the remembered state between structs and
 * JSON. Decoding parses the text into a tree and fills a struct that starts at its zero values;
 * encoding builds an ordered tree, so keys come out in the order they are set. The configuration
 * side is strict and returns the first error, while the state side drops what it cannot use and
 * goes on. No lock is taken here, so a caller that reads, changes and writes back the state has to
 * serialize that itself.
 */
#include "helper/channels.h"

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/read_file.h"

namespace velor {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

using jsonfield::readInt;
using jsonfield::readText;
using jsonfield::readTexts;
using jsonfield::typeError;

// base is the path of this value inside the document and only serves error texts; it is empty for
// a channel decoded on its own, which is then called "channel".
Result<Channel> decodeChannelAt(const json& j, const std::string& base) {
    if (!j.is_object()) return typeError(base.empty() ? "channel" : base, "an object", j);
    Channel c;
    // The braced list is built whole before the loop starts, so every reader runs, in the order
    // written. With both "port" and "sni" of a wrong type, the error returned is the one for
    // "port", and the partly filled c is dropped.
    for (auto st : {
             readText(j, "id", base, c.ID),
             readText(j, "name", base, c.Name),
             readText(j, "type", base, c.Type),
             readText(j, "server", base, c.Server),
             readInt(j, "port", base, c.Port),
             readText(j, "sni", base, c.SNI),
             readText(j, "uuid", base, c.UUID),
             readText(j, "flow", base, c.Flow),
             readText(j, "public_key", base, c.PublicKey),
             readText(j, "short_id", base, c.ShortID),
             readText(j, "password", base, c.Password),
             readText(j, "obfs_password", base, c.ObfsPassword),
             readText(j, "certificate", base, c.Certificate),
             readText(j, "transport", base, c.Transport),
             readTexts(j, "server_ports", base, c.ServerPorts),
             readText(j, "hop_interval", base, c.HopInterval),
             readInt(j, "gecko_min", base, c.GeckoMin),
             readInt(j, "gecko_max", base, c.GeckoMax),
         }) {
        if (!st) return st.error();
    }
    return c;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string plainMessage(std::string m) {
    if (!m.empty() && m[0] == '[') {
        // Without a closing "] " the message is kept whole rather than cut at a guess.
        auto close = m.find("] ");
        if (close != std::string::npos) m.erase(0, close + 2);
    }
    return m;
}

Result<json> parseJSON(const std::string& text) {
    auto j = readJSON(text);
    if (!j) return fail(plainMessage(j.error().message));
    return j;
}

}  // namespace

// The members up to "sni" are written even when empty. The others are left out when empty or zero,
// which loses nothing: decoding a missing key gives the same zero value back.
ojson channelJSON(const Channel& c) {
    ojson j = ojson::object();
    j["id"] = c.ID;
    j["name"] = c.Name;
    j["type"] = c.Type;
    j["server"] = c.Server;
    j["port"] = c.Port;
    j["sni"] = c.SNI;
    auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    text("uuid", c.UUID);
    text("flow", c.Flow);
    text("public_key", c.PublicKey);
    text("short_id", c.ShortID);
    text("password", c.Password);
    text("obfs_password", c.ObfsPassword);
    text("certificate", c.Certificate);
    text("transport", c.Transport);
    if (!c.ServerPorts.empty()) j["server_ports"] = c.ServerPorts;
    text("hop_interval", c.HopInterval);
    if (c.GeckoMin != 0) j["gecko_min"] = c.GeckoMin;
    if (c.GeckoMax != 0) j["gecko_max"] = c.GeckoMax;
    return j;
}

std::string encodeChannel(const Channel& c) {
    // -1 selects the compact form and false leaves non-ASCII text unescaped. The replace handler
    // matters most: the default one throws on invalid UTF-8, and this function has no way to
    // report a failure.
    return channelJSON(c).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<std::string> encodeChannelExact(const Channel& c) {
    try {
        // Plain dump() uses the strict handler, whose exception on invalid UTF-8 becomes the
        // failed Result below.
        return channelJSON(c).dump();
    } catch (const ojson::exception& e) {
        return fail(plainMessage(e.what()));
    }
}

Result<Channel> decodeChannel(const json& j) { return decodeChannelAt(j, ""); }

// Unlike the optional channel members, zero ports and an empty channel list are written out.
ojson configJSON(const Config& c) {
    ojson j = ojson::object();
    j["interface"] = c.Interface;
    j["control_port"] = c.ControlPort;
    j["engine_port"] = c.EnginePort;
    j["traffic_port"] = c.TrafficPort;
    ojson list = ojson::array();
    for (const auto& ch : c.Channels) list.push_back(channelJSON(ch));
    j["channels"] = std::move(list);
    return j;
}

Result<Config> decodeConfig(const std::string& text) {
    auto parsed = parseJSON(text);
    if (!parsed) return parsed.error();
    const json& j = *parsed;
    if (!j.is_object()) return typeError("channels list", "an object", j);
    Config c;
    for (auto st : {
             readText(j, "interface", "", c.Interface),
             readInt(j, "control_port", "", c.ControlPort),
             readInt(j, "engine_port", "", c.EnginePort),
             readInt(j, "traffic_port", "", c.TrafficPort),
         }) {
        if (!st) return st.error();
    }
    // Each element goes through decodeChannelAt with its own path as base, so one bad channel
    // fails the whole configuration and the error tells which one.
    if (auto st = jsonfield::readList(j, "channels", "", c.Channels, decodeChannelAt); !st) return st.error();
    return c;
}

Result<Config> loadConfig(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return text.error();
    return decodeConfig(*text);
}

// Copies the members that may be shown instead of blanking the secret ones, so a member added to
// Channel later stays private until it is listed here.
std::vector<Channel> publicChannels(const std::vector<Channel>& in) {
    std::vector<Channel> out;
    out.reserve(in.size());
    for (const auto& c : in) {
        Channel p;
        p.ID = c.ID;
        p.Name = c.Name;
        p.Type = c.Type;
        p.Server = c.Server;
        p.Port = c.Port;
        p.SNI = c.SNI;
        p.Transport = c.Transport;
        out.push_back(std::move(p));
    }
    return out;
}

State decodeState(const std::string& text) {
    State s;
    auto parsed = readJSON(text);
    // Valid JSON that is not an object, such as an array, counts as broken too.
    if (!parsed || !parsed->is_object()) return s;
    const json& j = *parsed;
    if (auto it = j.find("channel"); it != j.end() && it->is_string()) s.Channel = it->get<std::string>();
    if (auto it = j.find("autoconnect"); it != j.end() && it->is_boolean()) s.Autoconnect = it->get<bool>();
    auto sp = j.find("speeds");
    // Returns s, not an empty state: the channel and autoconnect read above survive unusable
    // speeds.
    if (sp == j.end() || !sp->is_object()) return s;
    for (const auto& [id, v] : sp->items()) {
        if (!v.is_object()) continue;
        SpeedMemo m;
        int64_t best = 0;
        // A failed read is swallowed and leaves BestBps at 0, yet the entry is still stored. From
        // {"a": {"best_bps": "x"}, "b": 5} the result holds "a" with 0 and no "b".
        if (readInt(v, "best_bps", "", best)) m.BestBps = best;
        if (auto c = v.find("checked_at"); c != v.end() && c->is_string()) m.CheckedAt = c->get<std::string>();
        s.Speeds[id] = std::move(m);
    }
    return s;
}

std::string encodeState(const State& s) {
    ojson j = ojson::object();
    j["channel"] = s.Channel;
    // Written only when true, since a missing key decodes as false.
    if (s.Autoconnect) j["autoconnect"] = true;
    if (!s.Speeds.empty()) {
        ojson speeds = ojson::object();
        for (const auto& [id, m] : s.Speeds) {
            ojson memo = ojson::object();
            memo["best_bps"] = m.BestBps;
            if (!m.CheckedAt.empty()) memo["checked_at"] = m.CheckedAt;
            speeds[id] = std::move(memo);
        }
        j["speeds"] = std::move(speeds);
    }
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace velor
