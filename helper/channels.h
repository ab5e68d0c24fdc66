// The channel list file (-defaults) and the state file state.json of both roles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "common/read_file.h"  // readWholeFile and readFileUpTo, long declared here
#include "common/result.h"

namespace velor {

struct Channel {
    std::string ID;
    std::string Name;
    std::string Type;  // "tls", "reality" or "quic"
    std::string Server;
    int64_t Port = 0;
    std::string SNI;
    std::string UUID;
    std::string Flow;
    std::string PublicKey;
    std::string ShortID;
    std::string Password;
    std::string ObfsPassword;
    std::string Certificate;
    std::string Transport;
    std::vector<std::string> ServerPorts;
    std::string HopInterval;
    int64_t GeckoMin = 0;
    int64_t GeckoMax = 0;

    bool overUDP() const { return Type == "quic"; }
    bool operator==(const Channel&) const = default;
};

struct Config {
    std::string Interface;
    int64_t ControlPort = 0;
    int64_t EnginePort = 0;
    int64_t TrafficPort = 0;
    std::vector<Channel> Channels;
};

// The channel list is shared, never edited in place: writers replace it whole.
using ChannelList = std::shared_ptr<const std::vector<Channel>>;

// JSON forms, keys in field order, optional members left out when empty or zero.
nlohmann::ordered_json channelJSON(const Channel& c);
// Compact; text that is not valid UTF-8 is written with replacement characters.
std::string encodeChannel(const Channel& c);
// Compact and exact: fails instead of replacing text that is not valid UTF-8.
Result<std::string> encodeChannelExact(const Channel& c);
// Keys not listed are ignored, a missing key or a null keeps the zero value, and
// a value of the wrong type fails with a text naming the member, e.g.
// "channels[0].port: expected an integer, got a string".
Result<Channel> decodeChannel(const nlohmann::json& j);
nlohmann::ordered_json configJSON(const Config& c);
Result<Config> decodeConfig(const std::string& text);

// Reads and decodes a channel list file; the read or decode error unchanged.
Result<Config> loadConfig(const std::string& path);

// The credential-free copy: ID, Name, Type, Server, Port, SNI and Transport only.
std::vector<Channel> publicChannels(const std::vector<Channel>& in);

struct SpeedMemo {
    int64_t BestBps = 0;
    std::string CheckedAt;
};

struct State {
    std::string Channel;
    bool Autoconnect = false;
    std::map<std::string, SpeedMemo> Speeds;
};

// Lenient decoding: bad JSON gives the empty state, wrong-typed values are skipped.
State decodeState(const std::string& text);
std::string encodeState(const State& s);

}  // namespace velor
