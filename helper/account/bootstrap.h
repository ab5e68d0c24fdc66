// The signed server list (bootstrap): its envelope and body, the verification
// against the built-in keys, and the provider channels derived from it.
//
// Nothing else is trusted to name a provider node: every channel the account
// client, the relay or the guard uses passes validateCenterChannel, and every
// bootstrap passes verifyBootstrap on each use (a stored list whose CA has
// expired stops being usable without being deleted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "helper/channels.h"

namespace velor {

struct App;

// b.json may hold at most this many bytes; b.sig is exactly a raw Ed25519 signature.
inline constexpr size_t kMaxBootstrapBody = 1024 * 1024;
inline constexpr size_t kBootstrapSignatureSize = 64;
inline constexpr size_t kMaxBootstrapNodes = 32;
// The signed message is this prefix followed by the body bytes.
inline constexpr std::string_view kBootstrapMessagePrefix = "velor-bootstrap-v1\n";
// Every channel derived from a bootstrap or a personal profile has an id that
// starts so; the connect handler and the service tell provider channels by it.
inline constexpr std::string_view kCenterChannelPrefix = "center-";

// The envelope as stored in bootstrap.json and sent in the command field
// "bootstrap": {"body": Base64, "signature": Base64}.
struct signedBootstrap {
    std::string Body;       // the exact bytes of b.json
    std::string Signature;  // the exact bytes of b.sig
    bool operator==(const signedBootstrap&) const = default;
};

// One signed node.
struct bootstrapNode {
    std::string NodeID;                   // "node_id"
    std::string Address;                  // "address": an IP literal
    std::string ServerName;               // "server_name"
    std::string Transport;                // "transport": "salamander" or "gecko"
    int64_t Port = 0;                     // "port"
    std::vector<std::string> ServerPorts; // "server_ports": "low:high" ranges
    std::string HopInterval;              // "hop_interval": a duration text
    std::string ObfsPassword;             // "obfs_password"
    int64_t GeckoMin = 0;                 // "gecko_min"
    int64_t GeckoMax = 0;                 // "gecko_max"
    std::string GuestPassword;            // "guest_password": the channel password without an account

    // The node's channel, carrying channelCA; checks nothing. A node with port
    // ranges but no interval hops every "30s".
    Channel channel(const std::string& channelCA) const;
    bool operator==(const bootstrapNode&) const = default;
};

// The decoded body of b.json; other keys are ignored.
struct bootstrap {
    int64_t Serial = 0;                // "serial": never goes down
    int64_t IssuedAt = 0;              // "issued_at": Unix seconds
    std::string Pool;                  // "pool": "trial" marks a list usable while signed out
    std::string ChannelCA;             // "channel_ca": PEM of the channels' certificate authority
    std::string Fingerprint;           // "client_api_fingerprint": hex SHA-256 of the API's public key
    std::vector<bootstrapNode> Nodes;  // "nodes": 1 to 32, in the signer's order
    bool operator==(const bootstrap&) const = default;
};

// --- decoding and encoding ---

// The body as JSON: unknown keys ignored, a null as absent, a member of the wrong
// type or a fraction in an integer member fails with a text naming the member
// ("nodes[0].port: expected an integer, got a string"). Never throws.
Result<bootstrap> decodeBootstrap(std::string_view body);

// {"body": ..., "signature": ...}, standard Base64 with padding, compact.
nlohmann::ordered_json signedBootstrapJSON(const signedBootstrap& env);
std::string encodeSignedBootstrap(const signedBootstrap& env);
// Both members are required and must be strict standard Base64.
Result<signedBootstrap> decodeSignedBootstrap(const nlohmann::ordered_json& j);
Result<signedBootstrap> decodeSignedBootstrap(std::string_view text);

// --- verification ---

// The built-in keys (build::bootstrapKeys) as raw 32-byte keys, in order.
std::vector<std::string> bootstrapKeys();

// Checks the envelope's sizes and signature (the first key in keys under which it
// verifies), decodes the body and checks serial (at least 1 and at least
// minimum), issue time (on the process clock, at most 300 s ahead), node count,
// fingerprint, channel CA and every node's channel. The bootstrap only on success.
Result<bootstrap> verifyBootstrap(const signedBootstrap& env, int64_t minimum, const std::vector<std::string>& keys);

// The first steps of verifyBootstrap alone: the sizes, the signature and the
// body's decoding. A list that passes them is the signer's, whatever its content.
Result<bootstrap> signedBootstrapBody(const signedBootstrap& env, const std::vector<std::string>& keys);

// The first PEM block must be one "CERTIFICATE" with nothing but white space
// after it, a CA by its basic constraints, valid now on the process clock.
Status validateCA(const std::string& pem);

// The provider channel check: a public IP literal, bounded fields, type "quic",
// a known obfuscation, the CA, packet-size bounds, port ranges and hop interval.
Status validateCenterChannel(const Channel& c);
// validateCenterChannel on each in order, the first error; a CA text shared by
// the channels is parsed once.
Status validateCenterChannels(const std::vector<Channel>& channels);

// The channel used while signed out: the pool must be "trial" with exactly one
// node, whose channel must pass validateCenterChannel.
Result<Channel> trialCenterChannel(const bootstrap& b);

// --- files ---

// Reads dir/b.json and dir/b.sig, each through a bound just past its limit, so
// that an oversized file is refused by the verification without being read
// whole. A read error is the system's own text ("open DIR/b.json: ...").
Result<signedBootstrap> readBootstrapFiles(const std::string& dir);
// The same for a folder a person chose: a read error names the file and says
// in Russian what the system answered ("не удалось прочитать b.json: нет
// такого файла или папки"), the code kept.
Result<signedBootstrap> readChosenBootstrapFiles(const std::string& dir);
inline constexpr const char* kListFileNotRead = "не удалось прочитать ";
// A list older than the minimum, issued ahead of the clock, or without nodes.
inline constexpr const char* kStaleList = "начальный список устарел или повреждён";

// Offline check of b.json and b.sig in dir against the built-in keys with
// minimum 0 (-verify-bootstrap, the service installation). No network.
Status verifyBootstrapDirectory(const std::string& dir);

// Reads and decodes an envelope file (bootstrap.json) through a bound.
Result<signedBootstrap> readSignedBootstrap(const std::string& path);

// --- the system service ---

// One channel per node of the service's bootstrap.json, verified with the
// built-in keys and minimum 0. Read, decode and verification errors returned.
Result<std::vector<Channel>> daemonBootstrapChannels(App& app);

// Puts the real bootstrap channels, channel check and route store into the
// tunnel's center link; the service calls it before it serves its first command.
void installCenterLink();

}  // namespace velor
