// The provider's account API for tests. It listens once per node: a test node
// sends its loopback's 127.0.0.1:40482 to that node's listener (--redirect), so
// the request log tells which node carried every call. On each connection the
// first byte tells TLS 1.3 (the API, with a key the test's bootstrap pins) from
// plain HTTP (the account-event stream). Behind it sits a small account model:
// e-mail challenges with their codes and link tokens, tokens, one profile
// built from the test's nodes, devices, plans, pair requests, pair codes and
// device codes with their states and secrets. Every request is checked against the transport contract
// (Host, Content-Type, a JSON body, "null" without a value, the bearer token,
// Connection: close), and any route can be scripted to answer otherwise
// (status, body, delay, redirect, an oversized or non-JSON body, a hang-up).
//
//   test::FakeProvider api({"one", "two"});
//   ... testnode --redirect 127.0.0.1:40482=127.0.0.1:<api.port("one")> ...
//   std::string token = api.signIn("user@example.com");
//   api.script("GET", "/v1/profile", test::FakeReply::status(503, R"({"error":"maintenance"})"));
//   EXPECT_EQ(api.requests().back().node, "one");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/bootstrap_maker.h"
#include "tests/support/release_maker.h"

namespace velor::test {

// Which certificate and protocol the API shows.
enum class FakeTLS {
    pinned,       // the pinned key, a current certificate, TLS 1.3
    otherKey,     // another key, a current certificate
    expiredLeaf,  // the pinned key in a certificate whose validity has ended
    tls12Only,    // the pinned key, at most TLS 1.2
};

// A scripted answer.
struct FakeReply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // more header lines
    std::chrono::milliseconds delay{0};  // before anything is sent
    enum class Framing { length, chunked, close } framing = Framing::length;
    bool hangUp = false;  // closes the connection without an answer

    static FakeReply json(int status, const std::string& body);
    static FakeReply redirect(int status, const std::string& location);
    // A JSON object of exactly n bytes (n >= 10).
    static FakeReply sized(size_t n, int status = 200);
    static FakeReply hangup();
};

// One request as the API saw it.
struct FakeRequest {
    std::string node;  // the listener that took it
    bool tls = false;
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string violation;  // how it broke the transport contract; empty when it kept it
    std::string header(const std::string& name) const;
};

// A channel and a node of the profile (GET /v1/profile's "nodes").
struct FakeProfileChannel {
    std::string id = "main";
    std::string type = "hysteria2";
    std::string transport = "salamander";
    int port = 443;
    std::vector<std::string> serverPorts;
    std::string hopInterval;
    std::string obfsPassword = "obfs";
    std::string password;
    int geckoMin = 0, geckoMax = 0;
};
struct FakeProfileNode {
    std::string nodeID;
    std::string name;
    std::string address;
    std::string serverName;
    bool drain = false;
    std::vector<FakeProfileChannel> channels;
};

// The profile's nodes for a test's signed nodes: the same ids, addresses and
// names, one channel each on the node's port with password (the personal
// channel password a test node must then accept too).
std::vector<FakeProfileNode> profileNodesFrom(const std::vector<TestBootstrapNode>& nodes, const std::string& password);

struct FakeDevice {
    std::string id;
    std::string name;
    std::string platform = "macos";
    int64_t lastSeenAt = 1'800'000'000;
};

struct FakePlan {
    std::string id, name;
    int64_t priceMinor = 0;
    std::string currency = "RUB";
    int periodDays = 30;
    int devicesLimit = 5;
    int64_t renewalPriceMinor = 0;  // left out when 0
};

struct FakeAccount {
    std::string email;
    bool active = true;
    std::string planID = "month";
    std::string planName = "Месяц";
    int64_t endsAt = 1'900'000'000;
    int devicesLimit = 5;
    bool allowServerSelection = true;
    std::vector<FakeDevice> devices;
};

// A pair request of a new device, and a pair code shown by a signed-in one.
struct FakePairRequest {
    std::string id, secret, code, qrToken, name, platform;
    std::string state = "pending";  // pending, approved, claimed (token taken), expired
    std::string email;              // the account that approved it
    std::string token;              // minted at approval, handed out once
    std::string codeID;             // the pair code it claimed
};
struct FakePairCode {
    std::string id, code, email;
    std::string status = "pending";  // pending, claimed (a request named it), approved, expired
    std::string requestID;
};

struct FakeProviderOptions {
    std::vector<std::string> nodes = {"node"};
    const char* address = "127.0.0.1";  // where the listeners bind
    std::string keyPEM;                  // the pinned key; empty: a fresh P-256 key
};

class FakeProvider {
public:
    explicit FakeProvider(FakeProviderOptions o = {});
    explicit FakeProvider(std::vector<std::string> nodes);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    int port(const std::string& node) const;
    // "127.0.0.1:40482=<address>:<port>", the test node's --redirect for node;
    // address is where the node reaches the listener (the bound address when empty).
    std::string redirectFor(const std::string& node, const std::string& address = "") const;
    // The SHA-256 of the pinned key's SubjectPublicKeyInfo, 64 lowercase hex digits.
    std::string fingerprint() const;
    void setTLS(FakeTLS mode);

    // --- the account model ---
    // The profile every account reads (certificate: the channel CA the bootstrap signs).
    void setProfile(std::vector<FakeProfileNode> nodes, std::string certificate);
    void setPlans(std::vector<FakePlan> plans);
    // Signs email in directly (the account is made when new): a new device and its token.
    std::string signIn(const std::string& email, const std::string& deviceName = "Mac");
    void modifyAccount(const std::string& email, const std::function<void(FakeAccount&)>& change);
    FakeAccount account(const std::string& email);
    // The code mailed for a challenge; the last one when id is empty.
    std::string codeFor(const std::string& challengeID = "");
    // The link token of the same letter, whose link is
    // velor://auth?challenge_id=<id>&link_token=<token>; verify takes it in
    // place of the code, under the same rules.
    std::string linkTokenFor(const std::string& challengeID = "");
    void expireChallenge(const std::string& challengeID);
    std::vector<FakePairRequest> pairRequests();
    std::vector<FakePairCode> pairCodes();
    void expirePairRequest(const std::string& id);
    // What another device does through its own app (each answers the status
    // the API would): a new device's pair request, and its claim of a code a
    // signed-in device shows; a signed-in device's approval of a request, the
    // pair code it shows, and its approval of the request that claimed it.
    FakePairRequest openPairRequest(const std::string& name = "Mac", const std::string& platform = "macos");
    int claimPairCode(const std::string& requestID, const std::string& code);
    int approvePairRequest(const std::string& id, const std::string& email);
    FakePairCode openPairCode(const std::string& email);
    int approvePairCode(const std::string& codeID);
    // The tokens that are still accepted.
    std::vector<std::string> liveTokens();
    // --- the update routes (for a signed-in token only) ---
    // GET /v1/app-updates/macos answers r's permission metadata (release maker):
    // the feed is signed once and valid_until is the process clock's now plus
    // validFor, so the same release within one second is the same bytes.
    void setRelease(const Release& r, std::chrono::seconds validFor = std::chrono::seconds(60));
    // ... or exactly raw (by default a bare "current" that no check accepts).
    void setUpdateMetadata(std::string raw);
    // POST /v1/app-updates/report answers {"policy": p} with each p in turn, the
    // last one again once the others are used; with none, {"status": "recorded"}.
    void scriptPolicies(std::vector<nlohmann::json> policies);

    // --- scripting: the next `times` requests to method and path (without the
    // query; "*" for any) get reply instead of the model's answer; times < 0: all.
    void script(const std::string& method, const std::string& path, FakeReply reply, int times = -1);
    void clearScripts();

    // --- events: each open GET /v1/events stream gets "id: N\nevent: kind\n\n" ---
    std::string pushEvent(const std::string& kind);
    // Ends every open stream (the chunked body's last chunk).
    void endEventStreams();
    int openEventStreams();
    // Waits within limit (stretched in a sanitized build, as every wait of the
    // test support) until n event streams are open.
    bool waitEventStreams(int n, std::chrono::milliseconds limit);

    // --- what the API saw ---
    std::vector<FakeRequest> requests();
    std::vector<FakeRequest> requestsTo(const std::string& path);
    std::vector<std::string> violations();
    std::vector<nlohmann::json> diagnosticBatches();
    std::vector<nlohmann::json> updateReports();  // the report bodies, in order
    int connections(const std::string& node);
    void clearLog();
    // Waits until at least n requests have been logged.
    bool waitRequests(size_t n, std::chrono::milliseconds limit);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velor::test
