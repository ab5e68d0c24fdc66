// The signature trailer of a feed, matched by hand: a regular expression's
// white-space class is wider than the trailer's, and backtracking over a
// 128 KiB text can exhaust the stack.
#include <openssl/evp.h>

#include <memory>

#include "common/base64.h"
#include "common/text.h"
#include "feed/feed.h"

namespace velor {

namespace {

bool trailerSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool base64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Reads text at t[i...]: advances i on a match.
bool literal(std::string_view t, size_t& i, std::string_view word) {
    if (t.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
}

// A run of trailer white space that ends with a line feed.
bool spaceToLineEnd(std::string_view t, size_t& i) {
    size_t start = i;
    while (i < t.size() && trailerSpace(t[i])) ++i;
    return i > start && t[i - 1] == '\n';
}

// One or more characters of the class; the run in field.
template <class Pred>
bool run(std::string_view t, size_t& i, Pred pred, std::string_view& field) {
    size_t start = i;
    while (i < t.size() && pred(t[i])) ++i;
    field = t.substr(start, i - start);
    return i > start;
}

struct Trailer {
    std::string_view signature;
    std::string_view length;
};

// The whole of t must be the trailer.
bool matchTrailer(std::string_view t, std::string_view opening, Trailer& out) {
    size_t i = 0;
    if (!literal(t, i, opening) || !spaceToLineEnd(t, i)) return false;
    if (!literal(t, i, "edSignature: ") || !run(t, i, base64Char, out.signature) || !spaceToLineEnd(t, i))
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!literal(t, i, "length: ") || !run(t, i, digit, out.length) || !spaceToLineEnd(t, i)) return false;
    if (!literal(t, i, "-->")) return false;
    while (i < t.size() && trailerSpace(t[i])) ++i;
    return i == t.size();
}

// Leading zeros pass; a value past the largest offset does not.
bool parseLength(std::string_view digits, size_t& out) {
    size_t v = 0;
    for (char c : digits) {
        size_t d = static_cast<size_t>(c - '0');
        if (v > (kMaxFeedBytes * 10)) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

bool ed25519Verify(std::string_view key, std::string_view message, std::string_view signature) {
    if (key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> verifyAppcastFeed(std::string_view data, std::string_view key) {
    if (data.empty() || data.size() > kMaxFeedBytes || !validUTF8(data) || key.size() != 32)
        return fail("неверный подписанный список обновлений");
    const std::string opening = std::string("<!-- ") + feednames::kSignatureMarker + ":";
    size_t at = data.rfind(opening);
    if (at == std::string_view::npos) return fail("список обновлений не подписан");
    Trailer t;
    if (!matchTrailer(data.substr(at), opening, t)) return fail("повреждена подпись списка обновлений");
    size_t length = 0;
    if (!parseLength(t.length, length) || length != at) return fail("неверная длина подписанного списка");
    auto signature = base64Decode(t.signature);
    std::string_view signedPart = data.substr(0, at);
    if (!signature || signature->size() != 64 || !ed25519Verify(key, signedPart, *signature))
        return fail("подпись списка обновлений не подтверждена");
    return std::string(signedPart);
}

}  // namespace velor
