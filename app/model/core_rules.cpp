/*
 * Judges helper replies, builds request targets and an export file name, and picks values out of
 * arguments, a sign-in link and a VPN listing. The functions keep nothing between calls. A link or
 * argument list that does not fit gives an empty result rather than a partial one. The longest
 * path is parseAuthLink: it checks the characters of the whole link, cuts out host and query, then
 * lets firstItem find and decode each value.
 */
#include "app/model/core_rules.h"

#include <QString>

#include <algorithm>
#include <regex>

#include "common/text.h"

namespace velor::app {
namespace {

// Counted in bytes, not characters; a line of exactly this size is still matched.
constexpr size_t kMaxListingLine = 4096;

// Gives 0 to 15, or -1 for anything but a hex digit, so callers test for a negative value before
// computing with it.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; "+" is an ordinary character. Nothing for a broken
// escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // The bounds are tested before each read, so an escape cut off by the end, such as "%4",
        // leaves lo at -1 and is refused below.
        int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the "%". "%2F" gives 2 * 16 + 15 = 47,
        // which is "/".
        i += 2;
    }
    // Checked only once all is decoded, because one character may be spread over several escapes,
    // as in "%D0%9F".
    if (!validUTF8(out)) return std::nullopt;
    return out;
}

// Characters a URL may hold as it is written: printable ASCII without blanks,
// and "%" only as the start of an escape.
bool wellFormedURL(std::string_view url) {
    for (size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
        if (c == '%' && (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0)) return false;
    }
    return true;
}

// The value of the first query item called name: nothing when there is no
// such item or it has no "=".
std::optional<std::string> firstItem(std::string_view query, std::string_view name) {
    size_t pos = 0;
    // "<=" admits pos == size, where substr is still valid and gives an empty item: an empty query
    // or one ending in "&" gets there. The loop ends at the break, when no "&" is left.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string_view item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        size_t eq = item.find('=');
        // Names are decoded before comparing, so "link%5Ftoken" matches too; an item whose name
        // cannot be decoded is passed over. Without "=" the whole item is the name.
        auto itemName = percentDecoded(item.substr(0, eq));
        if (itemName && *itemName == name) {
            if (eq == std::string_view::npos) return std::nullopt;
            // Split at the first "=", so later ones stay in the value: "a=b=c" gives "b=c". A
            // value that fails to decode ends the search; later items of that name are not tried.
            return percentDecoded(item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return std::nullopt;
}

// Line breaks of the listing: U+000A to U+000D, U+0085, U+2028, U+2029.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into text and must not outlive it. CR LF counts as two breaks with an empty
    // line between them.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        if (c >= 0x0a && c <= 0x0d) len = 1;
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) len = 2;
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            len = 3;
        if (len == 0) {
            ++i;
            continue;
        }
        out.push_back(text.substr(start, i - start));
        i += len;
        start = i;
    }
    // The rest after the last break is added even when empty, so the result has at least one
    // element.
    out.push_back(text.substr(start));
    return out;
}

}  // namespace

bool actionSucceeded(const std::optional<HelperReply>& reply) {
    if (!reply || reply->status < 200 || reply->status > 299) return false;
    return reply->status == 204 || !reply->body.empty();
}

std::string actionErrorText(const std::optional<HelperReply>& reply) {
    if (!reply) return texts::kNoReplyInTime;
    // Unicode lower case: "Подпись" must match as "подпис".
    QString body = validUTF8(reply->body) ? QString::fromUtf8(reply->body.data(), static_cast<qsizetype>(reply->body.size())).toLower()
                                          : QString();
    // Words in the body are tried before the status, and cancellation before signature: a 403 that
    // mentions "signature" gives kSignature, not kForbidden. A body that is not UTF-8 was replaced
    // by an empty string, so the status alone decides.
    if (body.contains(QStringLiteral("cancel")) || body.contains(QStringLiteral("отмен"))) return texts::kCancelled;
    if (body.contains(QStringLiteral("подпис")) || body.contains(QStringLiteral("signature"))) return texts::kSignature;
    if (reply->status == 403) return texts::kForbidden;
    if (reply->status == 409) return texts::kConflict;
    return texts::kNotConfirmed;
}

std::string replyTextOrNoReply(const std::optional<HelperReply>& reply) {
    if (reply && validUTF8(reply->body)) return reply->body;
    return texts::kNoReply;
}

std::string exportName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M", &local);
    return std::string("Велор-журналы-") + stamp + ".zip";
}

std::string exportTarget(std::string_view path) { return "/export?to=" + percentEncoded(path, "/"); }

std::vector<std::string> restoreChannelArguments(const std::vector<std::string>& arguments) {
    auto it = std::find(arguments.begin(), arguments.end(), "--restore-channel");
    // The end test must come first, since it + 1 is not allowed on end(). A flag in last place has
    // no value and gives nothing.
    if (it == arguments.end() || it + 1 == arguments.end()) return {};
    return {"-restore-channel", *(it + 1)};
}

std::optional<AuthLink> parseAuthLink(std::string_view url) {
    if (!wellFormedURL(url)) return std::nullopt;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon) != "velor") return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!startsWith(rest, "//")) return std::nullopt;
    rest.remove_prefix(2);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // Drops user information, then a numeric port: "user@auth:443" becomes "auth:443", then
    // "auth". A bare trailing colon goes too, because an empty port holds no non-digit.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (size_t port = authority.rfind(':'); port != std::string_view::npos &&
                                            authority.find_first_not_of("0123456789", port + 1) == std::string_view::npos)
        authority = authority.substr(0, port);
    if (authority != "auth") return std::nullopt;

    std::string_view afterHost = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    size_t q = afterHost.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = afterHost.substr(q + 1);
    // Without "#" find gives npos and substr keeps the whole query.
    query = query.substr(0, query.find('#'));
    auto challenge = firstItem(query, "challenge_id");
    if (!challenge) return std::nullopt;
    auto token = firstItem(query, "link_token");
    if (!token) return std::nullopt;
    return AuthLink{std::move(*challenge), std::move(*token)};
}

std::vector<std::string> connectedVPNNames(std::string_view output, const std::optional<std::string>& ownIdentifier) {
    std::regex pattern;
    try {
        // Group 1 is the identifier in parentheses, group 2 the quoted display name; the code
        // below relies on this numbering.
        pattern = std::regex(R"re(^\s*\*?\s*\(Connected\)\s+\S+\s+VPN\s+\(([^)]+)\)\s+"([^"]+)")re");
    } catch (const std::regex_error&) {
        return {};
    }
    std::vector<std::string> names;
    for (std::string_view line : lines(output)) {
        // The standard library's matcher recurses per character: a line far
        // longer than any service line is skipped, not matched.
        if (line.size() > kMaxListingLine) continue;
        std::match_results<std::string_view::const_iterator> m;
        if (!std::regex_search(line.begin(), line.end(), m, pattern)) continue;
        if (ownIdentifier && m[1].str() == *ownIdentifier) continue;
        names.push_back(m[2].str());
    }
    // std::string compares its bytes as unsigned: UTF-8 in code-point order.
    std::sort(names.begin(), names.end());
    // unique removes only neighbouring duplicates, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string pairStatusTarget(std::string_view id) { return "/account/pair/status?id=" + percentEncoded(id); }

std::string deviceRemovalTarget(std::string_view id) { return "/account/devices/" + pathSegment(id); }

}  // namespace velor::app
