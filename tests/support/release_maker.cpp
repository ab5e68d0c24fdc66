/*
 * Builds update releases in memory and signs them with the test Ed25519 key. makeArchive fills,
 * hashes and signs the archives; releaseFeedXML describes them in a feed, signFeed appends the
 * trailer, and releaseMetadata wraps the finished feed text in JSON beside the same archives. Data
 * flows one way, so a change to an archive or to the feed text after its signing step needs a new
 * signature. The signing key is loaded once and shared.
 */
#include "tests/support/release_maker.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/base64.h"
#include "common/text.h"
#include "feed/feed.h"
#include "tests/support/paths.h"

namespace velor::test {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Loaded on first use, and call_once makes concurrent first calls wait for it. If loading throws,
// the flag stays unset and the next call tries again. Callers borrow the pointer and must not free
// it.
EVP_PKEY* updateKey() {
    static std::once_flag once;
    static EVP_PKEY* key = nullptr;
    std::call_once(once, [] {
        std::string path = sourceDir() + "/tests/support/keys/test_update.pem";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) throw std::runtime_error("cannot open " + path);
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) throw std::runtime_error("not an Ed25519 key: " + path);
    });
    return key;
}

// One pass over the input, so an ampersand it adds is not escaped again: a<b&c becomes
// a&lt;b&amp;c. Apostrophes pass unchanged, so attribute values must stand in double quotes.
std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The signature goes in unescaped because Base64 has no character that XML reserves. Only a delta
// names the build it starts from.
std::string enclosureXML(const ReleaseArchive& a, const std::string& indent) {
    std::string x = indent + "<enclosure url=\"" + xmlEscape(a.loopbackURL()) + "\" length=\"" +
                    std::to_string(a.bytes.size()) + "\" type=\"application/octet-stream\" " +
                    feednames::kUpdaterPrefix + ":edSignature=\"" + a.signature + "\"";
    if (a.kind == "delta") x += std::string(" ") + feednames::kUpdaterPrefix + ":deltaFrom=\"" + std::to_string(a.fromBuild) + "\"";
    return x + "/>\n";
}

}  // namespace

// The buffer fits the largest digest OpenSSL supports; len comes back as 32 for SHA-256, and only
// those bytes are converted.
std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Ed25519 hashes internally and signs in one shot, hence the null digest and no update calls. The
// result is 64 raw bytes, not text; callers encode it.
std::string testUpdateSign(std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, updateKey()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1)
        throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string testUpdatePublicKey() {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(updateKey(), raw, &len) != 1) throw std::runtime_error("no public key");
    return std::string(reinterpret_cast<const char*>(raw), len);
}

// Any kind other than "delta" gets the full archive's name.
std::string ReleaseArchive::fileName() const { return kind == "delta" ? "delta.patch" : "full.zip"; }
std::string ReleaseArchive::loopbackURL() const {
    return "http://127.0.0.1:40483/artifact/" + sha256 + "/" + fileName();
}
std::string ReleaseArchive::cdnPath() const { return "/app/macos/" + sha256 + "/" + fileName(); }

// A 32-bit xorshift generator supplies the bytes; unsigned arithmetic wraps, so the sequence is
// the same everywhere. Seed 0 starts from x = 1, whose first step gives 270369, or 0x42021, and so
// the byte 0x21. The added 1 matters there, since a zero state would yield only zeros.
ReleaseArchive makeArchive(const std::string& kind, size_t size, uint32_t seed, int64_t fromBuild) {
    ReleaseArchive a;
    a.kind = kind;
    a.fromBuild = fromBuild;
    a.bytes.resize(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : a.bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<char>(x & 0xff);
    }
    // The hash and signature cover the finished bytes, so they come after the fill.
    a.sha256 = sha256Hex(a.bytes);
    a.signature = base64Encode(testUpdateSign(a.bytes));
    return a;
}

Release sampleRelease() {
    Release r;
    // The full archive must come first: releaseFeedXML takes entry 0 as the enclosure and lists
    // the rest as deltas.
    r.archives.push_back(makeArchive("full", 4096, 1));
    r.archives.push_back(makeArchive("delta", 512, 2, 12));
    return r;
}

std::string releaseFeedXML(const Release& r) {
    const std::string F = feednames::kUpdaterPrefix;
    const std::string P = feednames::kProductPrefix;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<rss version=\"2.0\" xmlns:" + F + "=\"" + feednames::kUpdaterNamespace + "\" xmlns:" + P + "=\"" +
         feednames::kProductNamespace + "\">\n";
    x += "  <channel>\n    <title>Велор</title>\n";
    // Any other decision leaves a well-formed channel without an item, which can still be signed.
    if (r.decision == "offer") {
        x += "    <item>\n";
        x += "      <title>" + xmlEscape(r.title) + "</title>\n";
        // A fixed date, not the current time, keeps the feed and its signature the same from run
        // to run.
        x += "      <pubDate>Mon, 01 Jun 2026 00:00:00 +0000</pubDate>\n";
        x += "      <" + F + ":version>" + std::to_string(r.build) + "</" + F + ":version>\n";
        x += "      <" + F + ":shortVersionString>" + xmlEscape(r.version) + "</" + F + ":shortVersionString>\n";
        // The same value as helper_protocol in releaseMetadata; change the two together.
        x += "      <" + P + ":helperProtocol>10</" + P + ":helperProtocol>\n";
        x += "      <description " + F + ":format=\"plain-text\">" + xmlEscape(r.description) + "</description>\n";
        if (!r.archives.empty()) x += enclosureXML(r.archives[0], "      ");
        if (r.archives.size() > 1) {
            x += "      <" + F + ":deltas>\n";
            for (size_t i = 1; i < r.archives.size(); ++i) x += enclosureXML(r.archives[i], "        ");
            x += "      </" + F + ":deltas>\n";
        }
        x += "    </item>\n";
    }
    x += "  </channel>\n</rss>\n";
    return x;
}

// The signature and the length cover exactly signedPart, not the trailer. The length counts bytes,
// not characters: the five Cyrillic letters of the channel title count as ten in UTF-8.
std::string signFeed(std::string_view signedPart) {
    std::string out(signedPart);
    out += std::string("<!-- ") + feednames::kSignatureMarker + ":\n";
    out += "edSignature: " + base64Encode(testUpdateSign(signedPart)) + "\n";
    out += "length: " + std::to_string(signedPart.size()) + "\n";
    out += "-->\n";
    return out;
}

// The ordered JSON type keeps keys in insertion order, so moving an assignment changes the
// serialised text. The feed is stored as given and is not checked against r.
nlohmann::ordered_json releaseMetadata(const Release& r, const std::string& feed, SysTime now,
                                       std::chrono::seconds validFor) {
    nlohmann::ordered_json j;
    j["required"] = r.required;
    j["target_build"] = r.build;
    j["version"] = r.version;
    j["notice"] = r.notice;
    j["schema"] = 1;
    j["decision"] = r.decision;
    j["policy_revision"] = r.revision;
    // The cast drops fractions of a second: 1000.7 plus 60 seconds is written as 1060.
    j["valid_until"] = std::chrono::duration_cast<std::chrono::seconds>((now + validFor).time_since_epoch()).count();
    j["appcast_xml"] = feed;
    // Set before the decision is tested, so a release that is not offered has an empty array
    // instead of a missing key.
    j["objects"] = nlohmann::ordered_json::array();
    if (r.decision == "offer") {
        for (const auto& a : r.archives) {
            nlohmann::ordered_json o;
            o["sha256"] = a.sha256;
            o["size"] = a.bytes.size();
            o["kind"] = a.kind;
            // A default-constructed value is JSON null, so a full archive keeps the key but names
            // no base build.
            o["from_build"] = a.kind == "delta" ? nlohmann::ordered_json(a.fromBuild) : nlohmann::ordered_json();
            o["helper_protocol"] = 10;
            o["cdn_path"] = a.cdnPath();
            j["objects"].push_back(o);
        }
    }
    return j;
}

}  // namespace velor::test
