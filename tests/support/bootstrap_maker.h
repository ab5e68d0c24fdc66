// Signed server lists for tests: a body built from plain values (or any bytes),
// signed with one of the two test keys of tests/support/keys/, written as
// b.json and b.sig or as the bootstrap.json envelope. Test key 1 and 2 are the
// first and second of the test build's bootstrap keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::test {

// One node as b.json spells it; the defaults make a node that passes every check.
struct TestBootstrapNode {
    std::string nodeID = "trial-1";
    std::string address = "198.51.100.10";
    std::string serverName = "node.test.velor.example";
    std::string transport = "salamander";
    int64_t port = 443;
    std::vector<std::string> serverPorts;  // left out of the JSON when empty
    std::string hopInterval;               // left out of the JSON when empty
    std::string obfsPassword = "test-obfs-password";
    int64_t geckoMin = 0;
    int64_t geckoMax = 0;
    std::string guestPassword = "test-guest-password";

    nlohmann::ordered_json json() const;
};

struct TestBootstrap {
    int64_t serial = 1;
    std::optional<int64_t> issuedAt;  // absent: now on the process clock
    std::string pool = "trial";
    std::string channelCA;            // PEM; the test gives one (TestCA::issueCertificate)
    std::string fingerprint = std::string(64, 'a');
    std::vector<TestBootstrapNode> nodes = {TestBootstrapNode{}};

    // The body as an object a test may still change before signing it.
    nlohmann::ordered_json json() const;
    std::string body() const { return json().dump(); }
};

// The raw 64-byte Ed25519 signature of "velor-bootstrap-v1\n" + body under test
// key 1 or 2.
std::string signBootstrapBody(std::string_view body, int key = 1);
// The same over the message exactly as given (no prefix).
std::string signMessage(std::string_view message, int key = 1);
// The raw 32-byte public half of test key 1 or 2.
std::string testBootstrapPublicKey(int key);

struct SignedBootstrapFiles {
    std::string body;       // b.json
    std::string signature;  // b.sig
};

SignedBootstrapFiles signBootstrap(std::string body, int key = 1);
inline SignedBootstrapFiles makeBootstrap(const TestBootstrap& b, int key = 1) { return signBootstrap(b.body(), key); }

// dir/b.json and dir/b.sig (dir must exist).
void writeBootstrapFiles(const std::string& dir, const SignedBootstrapFiles& f);
// The same, each file readable by every user: a list a user helper running as
// another user than the test reads (bundled beside it or imported).
void writeReadableBootstrapFiles(const std::string& dir, const SignedBootstrapFiles& f);
// {"body": Base64, "signature": Base64}, as bootstrap.json and the command field hold it.
std::string bootstrapEnvelope(const SignedBootstrapFiles& f);
void writeBootstrapEnvelope(const std::string& path, const SignedBootstrapFiles& f);

}  // namespace velor::test
