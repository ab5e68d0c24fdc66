/*
 * Reads a signed list of servers, proves it and turns its nodes into provider channels. The
 * envelope, from two files or from bootstrap.json, goes through signedBootstrapBody, which checks
 * the signature over the raw body before decoding it, and verifyBootstrap then checks serial,
 * date, fingerprint, CA and channels. Channels from other sources meet the same rules through
 * validateCenterChannel and validateCenterChannels. Nothing is kept between calls: the system
 * service reads and verifies the file each time it asks for channels.
 */
#include "helper/account/bootstrap.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "common/base64.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/ip_address.h"
#include "common/json_fields.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "helper/account/center_relay.h"
#include "helper/app.h"
#include "buildinfo/settings.h"
#include "helper/tunnel/center_link.h"

namespace velor {

namespace {

// What the system says when a bootstrap or a provider channel is refused.
constexpr const char* kDamaged = "повреждён начальный список серверов";
constexpr const char* kUnsigned = "подпись начального списка не подтверждена";
constexpr const char* kBadFingerprint = "повреждён отпечаток центра";
constexpr const char* kBadCAText = "повреждён сертификат центра";
constexpr const char* kInvalidCA = "сертификат центра не действителен";
constexpr const char* kBadAddress = "недопустимый адрес сервера";
constexpr const char* kBadChannel = "повреждён канал центра";
constexpr const char* kBadObfuscation = "неподдерживаемая обфускация";
constexpr const char* kBadPacketSizes = "неверные размеры пакетов";
constexpr const char* kTooManyRanges = "слишком много диапазонов портов";
constexpr const char* kBadRange = "неверный диапазон портов";
constexpr const char* kBadHopInterval = "неверный интервал смены портов";
constexpr const char* kNoTrial = "нужен подписанный пробный пул trial с одной выбранной нодой";

// bootstrap.json holds the body and the signature in Base64 and a few bytes of
// JSON around them; anything larger cannot hold a body within the limit.
constexpr size_t kMaxEnvelopeFile = (kMaxBootstrapBody + kBootstrapSignatureSize) / 3 * 4 + 4096;

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace jsonfield;

// --- decoding ---

Result<bootstrapNode> decodeBootstrapNode(const json& j, const std::string& where) {
    if (auto st = requireObject(j, where); !st) return st.error();
    bootstrapNode n;
    // The braced list is built before firstFailure runs, so every read is carried out, in order,
    // and the earliest failure is the one reported. Only types are settled here; ranges and
    // lengths are left to checkChannel.
    auto st = firstFailure({
        readText(j, "node_id", where, n.NodeID),
        readText(j, "address", where, n.Address),
        readText(j, "server_name", where, n.ServerName),
        readText(j, "transport", where, n.Transport),
        readInt(j, "port", where, n.Port),
        readTexts(j, "server_ports", where, n.ServerPorts),
        readText(j, "hop_interval", where, n.HopInterval),
        readText(j, "obfs_password", where, n.ObfsPassword),
        readInt(j, "gecko_min", where, n.GeckoMin),
        readInt(j, "gecko_max", where, n.GeckoMax),
        readText(j, "guest_password", where, n.GuestPassword),
    });
    if (!st) return st.error();
    return n;
}

// A template because the envelope comes both as plain and as ordered JSON, which are different
// types.
template <class J>
Result<signedBootstrap> decodeEnvelope(const J& j) {
    if (auto st = requireObject(j, "bootstrap"); !st) return st.error();
    signedBootstrap env;
    // A missing member is an empty one, which the verification refuses by its size.
    for (auto [key, out] : {std::pair{"body", &env.Body}, std::pair{"signature", &env.Signature}}) {
        std::string text;
        if (auto st = readText(j, key, "bootstrap", text); !st) return st.error();
        auto bytes = base64Decode(text);
        if (!bytes) return fail(std::string("bootstrap.") + key + ": not standard Base64");
        *out = std::move(*bytes);
    }
    return env;
}

// --- crypto ---

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Sizes are tested first, so OpenSSL sees only a 32-byte key and a signature of the right length.
// Any failure, a lack of memory included, counts as not verified.
bool ed25519Verifies(const std::string& key, const std::string& message, const std::string& sig) {
    if (key.size() != 32 || sig.size() != kBootstrapSignatureSize) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    if (!pkey) {
        ERR_clear_error();
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
    // digest here; it also needs the whole message in one call. The results are compared with 1
    // since a negative value means an error and would pass as true.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey.get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // A failed verification leaves entries in the thread's OpenSSL error queue, where later calls
    // could mistake them for their own.
    ERR_clear_error();
    return ok;
}

// An ASN.1 time as a point on the system clock; nothing when it cannot be read.
std::optional<SysTime> asn1Time(const ASN1_TIME* t) {
    struct tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    // ASN1_TIME_to_tm gives UTC, so timegm is needed; mktime would shift the time by the machine's
    // zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The CA check, memoised over one certificate text: every channel of one
// bootstrap or profile carries the same CA, and parsing it once keeps a large
// list from costing one parse per channel.
class CACheck {
public:
    Status operator()(const std::string& pem) {
        // Only the latest text is remembered, refusals included, so a list that alternates between
        // two certificates would parse at every step. A result holds for the moment it was made,
        // which suits an object that lives for one list.
        if (!last_ || last_->first != pem) last_.emplace(pem, validateCA(pem));
        return last_->second;
    }

private:
    std::optional<std::pair<std::string, Status>> last_;
};

// A port range "low:high" of decimal numbers within 1..65535, low ≤ high.
bool portRange(const std::string& r) {
    // Exactly one colon is allowed: "443" and "1:2:3" both fail.
    auto colon = r.find(':');
    if (colon == std::string::npos || r.find(':', colon + 1) != std::string::npos) return false;
    auto number = [](std::string_view s) -> int64_t {
        // Five digits at most keep the value at 99999 or less, so it cannot overflow before the
        // range test. -1 marks anything that is not a number and fails the test for at least 1
        // below.
        if (s.empty() || s.size() > 5) return -1;
        int64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    int64_t low = number(std::string_view(r).substr(0, colon));
    int64_t high = number(std::string_view(r).substr(colon + 1));
    // "20000:30000" passes, and so does "443:443"; "0:80", "5000:4000" and "60000:70000" fail.
    return low >= 1 && high >= 1 && high <= 65535 && low <= high;
}

// Both ends are included, and the length is in bytes.
bool lengthWithin(const std::string& s, size_t low, size_t high) { return s.size() >= low && s.size() <= high; }

// The first broken rule decides the message. The CA check is passed in so that a list can share
// one memo while a single channel uses validateCA directly.
Status checkChannel(const Channel& c, const std::function<Status(const std::string&)>& ca) {
    if (!publicUnicastAddress(c.Server)) return fail(kBadAddress);
    // The explicit length 5 is needed because the set holds a NUL byte, at which a plain C string
    // would end and lose CR and LF.
    bool sniOK = lengthWithin(c.SNI, 1, 253) && c.SNI.find_first_of(std::string("/\\\0\r\n", 5)) == std::string::npos;
    if (!lengthWithin(c.ID, 1, 160) || !sniOK || c.Type != "quic" || c.Port < 1 || c.Port > 65535 ||
        !lengthWithin(c.Password, 1, 512) || !lengthWithin(c.ObfsPassword, 1, 512))
        return fail(kBadChannel);
    if (c.Transport != "salamander" && c.Transport != "gecko") return fail(kBadObfuscation);
    // Parsing a certificate costs far more than the comparisons above, so it waits until they have
    // passed.
    if (auto st = ca(c.Certificate); !st) return st;
    auto packetSize = [](int64_t v) { return v >= 0 && v <= 65535; };
    // A maximum of 0 leaves the pair unordered: 1200 with 0 passes, while 1200 with 600 is
    // refused.
    if (!packetSize(c.GeckoMin) || !packetSize(c.GeckoMax) || (c.GeckoMax > 0 && c.GeckoMax < c.GeckoMin))
        return fail(kBadPacketSizes);
    if (c.ServerPorts.size() > 8) return fail(kTooManyRanges);
    for (const auto& r : c.ServerPorts)
        if (!portRange(r)) return fail(kBadRange);
    // The interval matters only where there are ports to change between. Without ranges it is not
    // looked at, so even an unreadable one passes; with them it must be from one second to one
    // hour, both included.
    if (!c.ServerPorts.empty()) {
        auto d = parseDuration(c.HopInterval);
        if (!d || *d < std::chrono::seconds(1) || *d > std::chrono::hours(1)) return fail(kBadHopInterval);
    }
    return {};
}

}  // namespace

// --- records ---

Channel bootstrapNode::channel(const std::string& channelCA) const {
    // A plain copy with no checks, so the result has to go through checkChannel before use. The CA
    // comes from the list, not from the node, which gives all channels of one list the same
    // certificate text.
    Channel c;
    c.ID = std::string(kCenterChannelPrefix) + NodeID;
    c.Name = NodeID;
    c.Type = "quic";
    c.Server = Address;
    c.Port = Port;
    c.SNI = ServerName;
    c.Password = GuestPassword;
    c.ObfsPassword = ObfsPassword;
    c.Certificate = channelCA;
    c.Transport = Transport;
    c.ServerPorts = ServerPorts;
    // The default is filled in only when there are port ranges, because checkChannel then requires
    // a readable interval. A given interval is kept either way.
    c.HopInterval = HopInterval.empty() && !ServerPorts.empty() ? "30s" : HopInterval;
    c.GeckoMin = GeckoMin;
    c.GeckoMax = GeckoMax;
    return c;
}

// Settles the shape alone: a decoded list may still have a serial of 0 or no nodes, and
// verifyBootstrap refuses those.
Result<bootstrap> decodeBootstrap(std::string_view body) {
    auto parsed = readJSON(body);
    if (!parsed) return parsed.error();
    const json& j = *parsed;
    if (auto st = requireObject(j, "bootstrap"); !st) return st.error();
    bootstrap b;
    auto st = firstFailure({
        readInt(j, "serial", "", b.Serial),
        readInt(j, "issued_at", "", b.IssuedAt),
        readText(j, "pool", "", b.Pool),
        readText(j, "channel_ca", "", b.ChannelCA),
        readText(j, "client_api_fingerprint", "", b.Fingerprint),
        readList(j, "nodes", "", b.Nodes, decodeBootstrapNode),
    });
    if (!st) return st.error();
    return b;
}

ojson signedBootstrapJSON(const signedBootstrap& env) {
    // An ordered object keeps body ahead of signature in the written text.
    ojson j = ojson::object();
    j["body"] = base64Encode(env.Body);
    j["signature"] = base64Encode(env.Signature);
    return j;
}

std::string encodeSignedBootstrap(const signedBootstrap& env) { return signedBootstrapJSON(env).dump(); }

Result<signedBootstrap> decodeSignedBootstrap(const ojson& j) { return decodeEnvelope(j); }

Result<signedBootstrap> decodeSignedBootstrap(std::string_view text) {
    auto parsed = readJSON(text);
    if (!parsed) return parsed.error();
    return decodeEnvelope(*parsed);
}

// --- verification ---

std::vector<std::string> bootstrapKeys() {
    std::vector<std::string> keys;
    for (const char* k : build::bootstrapKeys) {
        auto raw = base64Decode(k);
        // A malformed build input is left out: no signature can verify under it.
        if (raw && raw->size() == 32) keys.push_back(std::move(*raw));
    }
    return keys;
}

Result<bootstrap> signedBootstrapBody(const signedBootstrap& env, const std::vector<std::string>& keys) {
    // Both sizes are tested before any cryptography, so an oversized body is neither copied nor
    // checked against the keys. An envelope that lacked a member ends here too, its signature or
    // body being empty or unverifiable.
    if (env.Body.size() > kMaxBootstrapBody || env.Signature.size() != kBootstrapSignatureSize) return fail(kDamaged);

    // The signature covers the prefix followed by the body, so one made over the body alone does
    // not verify.
    std::string message(kBootstrapMessagePrefix);
    message += env.Body;
    bool signedByKey = false;
    // One matching key is enough, which lets several be valid side by side. With no keys the loop
    // does nothing and the list is refused as unsigned.
    for (const auto& key : keys) {
        if (ed25519Verifies(key, message, env.Signature)) {
            signedByKey = true;
            break;
        }
    }
    if (!signedByKey) return fail(kUnsigned);
    // Decoding comes last, so the JSON parser is given only bytes that a known key has signed, and
    // exactly those bytes.
    return decodeBootstrap(env.Body);
}

Result<bootstrap> verifyBootstrap(const signedBootstrap& env, int64_t minimum, const std::vector<std::string>& keys) {
    auto b = signedBootstrapBody(env, keys);
    if (!b) return b.error();

    const int64_t nowSeconds = unixSeconds(now());
    // A serial equal to minimum is accepted, so the same list can be verified again, and a minimum
    // of 0 still demands 1 or more. The date may be up to 300 seconds ahead of this clock: at
    // 1000, a list issued at 1300 passes and one at 1301 does not. An old date is no reason to
    // refuse.
    if (b->Serial < 1 || b->Serial < minimum || b->IssuedAt < 1 || b->IssuedAt > nowSeconds + 300) return fail(kStaleList);
    if (b->Nodes.empty() || b->Nodes.size() > kMaxBootstrapNodes) return fail(kStaleList);

    // The fingerprint must decode to 32 bytes, which is 64 hexadecimal digits. Only its form is
    // checked here.
    auto pin = fromHex(b->Fingerprint);
    if (!pin || pin->size() != 32) return fail(kBadFingerprint);

    // Checked ahead of the channels, so a bad CA is reported as such even when a node is wrong as
    // well.
    if (auto st = validateCA(b->ChannelCA); !st) return st.error();
    // The channels are built only to be checked and are then dropped; callers build their own from
    // the returned nodes. One bad node refuses the whole list.
    std::vector<Channel> channels;
    for (const auto& node : b->Nodes) channels.push_back(node.channel(b->ChannelCA));
    if (auto st = validateCenterChannels(channels); !st) return st.error();
    return b;
}

Status validateCA(const std::string& pem) {
    // OpenSSL takes the length as an int, so a longer text must be stopped before the cast below.
    if (pem.size() > static_cast<size_t>(INT32_MAX)) return fail(kBadCAText);
    // The BIO reads straight from pem without copying it, so pem must stay unchanged while the BIO
    // is in use.
    std::unique_ptr<BIO, BIOFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) return fail(kBadCAText);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    bool block = PEM_read_bio(in.get(), &name, &header, &data, &len) == 1;
    ERR_clear_error();
    // The type and the bytes are copied out before the three buffers are freed. When no block was
    // read the pointers are still null, which the short circuit guards against here and
    // OPENSSL_free accepts.
    bool typeOK = block && std::string_view(name) == "CERTIFICATE";
    std::string der = block ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : std::string();
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!typeOK) return fail(kBadCAText);
    char* rest = nullptr;
    // Looks at what follows the first block. White space is fine, but a second certificate or any
    // other text refuses the whole, so the text stands for one CA.
    long restLen = BIO_get_mem_data(in.get(), &rest);
    if (restLen > 0 && !blank(std::string_view(rest, static_cast<size_t>(restLen)))) return fail(kBadCAText);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves p past what it has read, and the test below relies on that to find leftover
    // bytes.
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // Trailing bytes after the certificate make it as unreadable as a short one.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return fail(kInvalidCA);
    uint32_t flags = X509_get_extension_flags(cert.get());
    // The certificate must have readable extensions and a basic constraints extension that marks
    // it as a CA; an ordinary server certificate is refused.
    if ((flags & EXFLAG_INVALID) || !(flags & EXFLAG_BCONS) || !(flags & EXFLAG_CA)) return fail(kInvalidCA);
    auto from = asn1Time(X509_get0_notBefore(cert.get()));
    auto until = asn1Time(X509_get0_notAfter(cert.get()));
    const SysTime t = now();
    // Both ends of the validity period count as valid. The result depends on the clock, so a CA
    // accepted today can be refused later.
    if (!from || !until || t < *from || t > *until) return fail(kInvalidCA);
    return {};
}

Status validateCenterChannel(const Channel& c) { return checkChannel(c, validateCA); }

Status validateCenterChannels(const std::vector<Channel>& channels) {
    // std::ref below matters: std::function would otherwise take a copy of the memo for each
    // channel, and every copy would parse the certificate anew. An empty list passes, which is why
    // verifyBootstrap refuses one itself.
    CACheck ca;
    for (const auto& c : channels)
        if (auto st = checkChannel(c, std::ref(ca)); !st) return st;
    return {};
}

Result<Channel> trialCenterChannel(const bootstrap& b) {
    // The pool name and the single node are both required. The signature, serial and date are not
    // looked at, so the list must have gone through verifyBootstrap before.
    if (b.Pool != "trial" || b.Nodes.size() != 1) return fail(kNoTrial);
    Channel c = b.Nodes.front().channel(b.ChannelCA);
    if (auto st = validateCenterChannel(c); !st) return st.error();
    return c;
}

// --- files ---

namespace {

Result<signedBootstrap> readListFiles(const std::string& dir, bool described) {
    // With described set, a failure names the file and keeps the original error code, so callers
    // that test the code see no difference. Otherwise the error is passed on as it came.
    auto read = [&](const char* name, size_t limit) -> Result<std::string> {
        auto text = readFileUpTo(dir + "/" + name, limit);
        if (text || !described) return text;
        return fail(kListFileNotRead + std::string(name) + ": " + describeError(text.error()), text.error().code);
    };
    // One byte more than the limit is asked for, so that a file that is too long is not cut to a
    // size that would fit; signedBootstrapBody then refuses it by its length. The signature is
    // read the same way.
    auto body = read("b.json", kMaxBootstrapBody + 1);
    if (!body) return body.error();
    auto sig = read("b.sig", kBootstrapSignatureSize + 1);
    if (!sig) return sig.error();
    return signedBootstrap{std::move(*body), std::move(*sig)};
}

}  // namespace

Result<signedBootstrap> readBootstrapFiles(const std::string& dir) { return readListFiles(dir, false); }
Result<signedBootstrap> readChosenBootstrapFiles(const std::string& dir) { return readListFiles(dir, true); }

Status verifyBootstrapDirectory(const std::string& dir) {
    auto env = readBootstrapFiles(dir);
    if (!env) return env.error();
    // A minimum of 0 means that no earlier serial is taken into account; the directory is judged
    // by itself.
    auto b = verifyBootstrap(*env, 0, bootstrapKeys());
    if (!b) return b.error();
    return {};
}

Result<signedBootstrap> readSignedBootstrap(const std::string& path) {
    // The extra byte tells a file over the limit from one that just fills it, and the test below
    // refuses it before any JSON is parsed.
    auto text = readFileUpTo(path, kMaxEnvelopeFile + 1);
    if (!text) return text.error();
    if (text->size() > kMaxEnvelopeFile) return fail(kDamaged);
    return decodeSignedBootstrap(std::string_view(*text));
}

// --- the system service ---

Result<std::vector<Channel>> daemonBootstrapChannels(App& app) {
    // The stored file is verified in full on each call, so a list whose CA has since expired gives
    // an error and no channels.
    auto env = readSignedBootstrap(app.stateDir + "/bootstrap.json");
    if (!env) return env.error();
    auto b = verifyBootstrap(*env, 0, bootstrapKeys());
    if (!b) return b.error();
    std::vector<Channel> out;
    out.reserve(b->Nodes.size());
    for (const auto& node : b->Nodes) out.push_back(node.channel(b->ChannelCA));
    return out;
}

// Hands the link the functions it needs from the account code. It has to run before anything calls
// through these three members.
void installCenterLink() {
    CenterLink& link = centerLink();
    link.bootstrapChannels = daemonBootstrapChannels;
    link.validateCenterChannel = validateCenterChannel;
    link.saveSelectedCenterRoute = saveSelectedCenterRoute;
}

}  // namespace velor
