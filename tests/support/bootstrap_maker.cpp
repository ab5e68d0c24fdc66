/*
 * Turns plain values into a signed server list. The values become JSON, the dumped text is signed
 * with an Ed25519 key loaded from a PEM file at each signing, and SignedBootstrapFiles carries
 * body and signature together to the writers. The signature covers the exact body bytes, so even a
 * change of spacing after signing breaks the match. Key and signing failures are thrown.
 */
#include "tests/support/bootstrap_maker.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/base64.h"
#include "common/clock.h"
#include "tests/support/paths.h"

namespace velor::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Rejects other key numbers before building a path. The caller owns the returned key, which
// KeyFree releases.
Key testKey(int key) {
    if (key != 1 && key != 2) throw std::invalid_argument("bootstrap test key must be 1 or 2");
    const std::string path = sourceDir() + "/tests/support/keys/test_boot" + std::to_string(key) + ".pem";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("cannot open " + path);
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // Closed before the result is checked, so a file that holds no key does not leak the handle.
    std::fclose(f);
    if (!k) throw std::runtime_error("not a private key: " + path);
    return Key(k);
}

}  // namespace

nlohmann::ordered_json TestBootstrapNode::json() const {
    // ordered_json keeps insertion order, so the order of these assignments is the field order of
    // the signed text.
    nlohmann::ordered_json j;
    j["node_id"] = nodeID;
    j["address"] = address;
    j["server_name"] = serverName;
    j["transport"] = transport;
    j["port"] = port;
    if (!serverPorts.empty()) j["server_ports"] = serverPorts;
    if (!hopInterval.empty()) j["hop_interval"] = hopInterval;
    j["obfs_password"] = obfsPassword;
    j["gecko_min"] = geckoMin;
    j["gecko_max"] = geckoMax;
    j["guest_password"] = guestPassword;
    return j;
}

nlohmann::ordered_json TestBootstrap::json() const {
    nlohmann::ordered_json j;
    j["serial"] = serial;
    // The optional is tested, not its value, so an explicit 0 is kept.
    j["issued_at"] = issuedAt ? *issuedAt
                              : std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    j["pool"] = pool;
    j["channel_ca"] = channelCA;
    j["client_api_fingerprint"] = fingerprint;
    // Set first so that a list without nodes dumps as [] and not as null.
    j["nodes"] = nlohmann::ordered_json::array();
    for (const auto& n : nodes) j["nodes"].push_back(n.json());
    return j;
}

std::string signBootstrapBody(std::string_view body, int key) {
    // The prefix is signed but not stored in the body: for the body {} the message is 19 + 2 = 21
    // bytes.
    std::string message = "velor-bootstrap-v1\n";
    message.append(body);
    return signMessage(message, key);
}

std::string signMessage(std::string_view message, int key) {
    Key k = testKey(key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 takes no separate digest, hence the null arguments, and signs the whole message in
    // one call. len goes in as the room available and comes back as the length written.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k.get()) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Runs before the throw, so a failure frees the context too; a null one is accepted.
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw std::runtime_error("cannot sign the test bootstrap");
    return sig;
}

std::string testBootstrapPublicKey(int key) {
    Key k = testKey(key);
    std::string raw(32, '\0');
    size_t len = raw.size();
    // The length check also turns away key types whose raw public half is not 32 bytes.
    if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != 32)
        throw std::runtime_error("not an Ed25519 test key");
    return raw;
}

SignedBootstrapFiles signBootstrap(std::string body, int key) {
    // Signed before body is moved into the result.
    std::string sig = signBootstrapBody(body, key);
    return {std::move(body), std::move(sig)};
}

void writeBootstrapFiles(const std::string& dir, const SignedBootstrapFiles& f) {
    writeFile(dir + "/b.json", f.body);
    writeFile(dir + "/b.sig", f.signature);
}

void writeReadableBootstrapFiles(const std::string& dir, const SignedBootstrapFiles& f) {
    writeBootstrapFiles(dir, f);
    for (const char* name : {"/b.json", "/b.sig"}) ::chmod((dir + name).c_str(), 0644);
}

std::string bootstrapEnvelope(const SignedBootstrapFiles& f) {
    nlohmann::ordered_json j;
    // Base64 keeps the body byte for byte and lets JSON carry the raw signature, which need not be
    // valid UTF-8.
    j["body"] = base64Encode(f.body);
    j["signature"] = base64Encode(f.signature);
    return j.dump();
}

void writeBootstrapEnvelope(const std::string& path, const SignedBootstrapFiles& f) {
    writeFile(path, bootstrapEnvelope(f));
}

}  // namespace velor::test
