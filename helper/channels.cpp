#include "helper/channels.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/errors.h"

namespace velor {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string kindOf(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_float: return "a fractional number";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        default: return "an unsupported value";
    }
}

Error typeError(const std::string& where, const char* want, const json& got) {
    return Error(where + ": expected " + want + ", got " + kindOf(got));
}

std::string member(const std::string& base, const char* key) { return base.empty() ? key : base + "." + key; }

// Integers only: a fraction or a value beyond the signed 64-bit range is refused
// rather than silently truncated.
Status readInt(const json& obj, const char* key, const std::string& base, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return {};
    }
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return fail(member(base, key) + ": integer out of range");
        out = static_cast<int64_t>(u);
        return {};
    }
    return typeError(member(base, key), "an integer", *it);
}

Status readText(const json& obj, const char* key, const std::string& base, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(member(base, key), "a string", *it);
    out = it->get<std::string>();
    return {};
}

Status readTexts(const json& obj, const char* key, const std::string& base, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_array()) return typeError(member(base, key), "an array", *it);
    std::vector<std::string> list;
    for (size_t i = 0; i < it->size(); ++i) {
        const json& v = (*it)[i];
        if (!v.is_string())
            return typeError(member(base, key) + "[" + std::to_string(i) + "]", "a string", v);
        list.push_back(v.get<std::string>());
    }
    out = std::move(list);
    return {};
}

Result<Channel> decodeChannelAt(const json& j, const std::string& base) {
    if (!j.is_object()) return typeError(base.empty() ? "channel" : base, "an object", j);
    Channel c;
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
std::string plainMessage(const std::exception& e) {
    std::string m = e.what();
    if (!m.empty() && m[0] == '[') {
        auto close = m.find("] ");
        if (close != std::string::npos) m.erase(0, close + 2);
    }
    return m;
}

Result<json> parseJSON(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return fail(plainMessage(e));
    }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    return readOpenFile(fd, path, SIZE_MAX);
}

Result<std::string> readOpenFile(int fd, const std::string& path, size_t limit) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Error e = sysError("read", path, errno);
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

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
    return channelJSON(c).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<std::string> encodeChannelExact(const Channel& c) {
    try {
        return channelJSON(c).dump();
    } catch (const ojson::exception& e) {
        return fail(plainMessage(e));
    }
}

Result<Channel> decodeChannel(const json& j) { return decodeChannelAt(j, ""); }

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
    auto it = j.find("channels");
    if (it != j.end() && !it->is_null()) {
        if (!it->is_array()) return typeError("channels", "an array", *it);
        for (size_t i = 0; i < it->size(); ++i) {
            auto ch = decodeChannelAt((*it)[i], "channels[" + std::to_string(i) + "]");
            if (!ch) return ch.error();
            c.Channels.push_back(std::move(*ch));
        }
    }
    return c;
}

Result<Config> loadConfig(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return text.error();
    return decodeConfig(*text);
}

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
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return s;
    if (auto it = j.find("channel"); it != j.end() && it->is_string()) s.Channel = it->get<std::string>();
    if (auto it = j.find("autoconnect"); it != j.end() && it->is_boolean()) s.Autoconnect = it->get<bool>();
    auto sp = j.find("speeds");
    if (sp == j.end() || !sp->is_object()) return s;
    for (const auto& [id, v] : sp->items()) {
        if (!v.is_object()) continue;
        SpeedMemo m;
        int64_t best = 0;
        if (readInt(v, "best_bps", "", best)) m.BestBps = best;
        if (auto c = v.find("checked_at"); c != v.end() && c->is_string()) m.CheckedAt = c->get<std::string>();
        s.Speeds[id] = std::move(m);
    }
    return s;
}

std::string encodeState(const State& s) {
    ojson j = ojson::object();
    j["channel"] = s.Channel;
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
