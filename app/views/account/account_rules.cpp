/*
 * Turns the model's account and status, the clock and raw JSON replies into the values the account
 * views draw: a page, a branch, a badge, a code, a countdown. The functions keep no state and read
 * no clock themselves, the time being passed in, so the same arguments give the same result.
 * Replies go through member and textOf, which answer a missing, non-object or wrongly typed value
 * with nothing instead of throwing. pairingCodeOf builds on these and reuses filteredCode as its
 * check for digits.
 */
#include "app/views/account/account_rules.h"

#include <QString>

#include <algorithm>
#include <cmath>

#include "app/model/core_rules.h"
#include "common/text.h"

namespace velor::app {
namespace {

// The pointer leads into the reply's own object, so it holds only while that reply lives
// unchanged.
const nlohmann::json* member(const std::optional<nlohmann::json>& reply, const char* key) {
    if (!reply || !reply->is_object()) return nullptr;
    auto it = reply->find(key);
    return it == reply->end() ? nullptr : &*it;
}

std::optional<std::string> textOf(const std::optional<nlohmann::json>& reply, const char* key) {
    const nlohmann::json* v = member(reply, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// 11 to 14 must be tested first: 11 would otherwise end in 1 and give "день". The badge passes
// fewer than 30 days, so 111 and its like, which need the same exception, do not arise.
std::string dayForm(int64_t days) {
    if (days >= 11 && days <= 14) return "дней";
    if (days % 10 == 1) return "день";
    if (days % 10 >= 2 && days % 10 <= 4) return "дня";
    return "дней";
}

}  // namespace

AccountPage accountPage(const AccountStatus& account) {
    if (!account.bootstrap) return AccountPage::import;
    return account.signed_in ? AccountPage::cabinet : AccountPage::signIn;
}

SignInBranch signInBranch(const Status& status, bool helperChecking) {
    if (helperChecking && !status.helper) return SignInBranch::checking;
    // center_routing is compared with an explicit false, so an unset value does not lead to the
    // prepare prompt.
    if (!status.helper || status.center_routing == std::optional<bool>(false)) return SignInBranch::prepare;
    return SignInBranch::methods;
}

SubscriptionBadge::SubscriptionBadge(bool signedIn, bool active, std::optional<int64_t> endsAt, SysTime now) {
    using Tone = SubscriptionBadge::Tone;
    auto set = [this](std::string t, Tone k) {
        title = std::move(t);
        tone = k;
    };
    if (!signedIn) {
        set("Войти", Tone::unknown);
        return;
    }
    if (!endsAt) {
        set("Кабинет", Tone::unknown);
        return;
    }
    if (!active) {
        set("Нет подписки", Tone::critical);
        return;
    }
    // Zero means no end and must be caught before the subtraction, which would make it long
    // expired.
    if (*endsAt == 0) {
        set("Бессрочно", Tone::perpetual);
        return;
    }
    double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    double interval = static_cast<double>(*endsAt) - nowSeconds;
    if (interval <= 0) {
        set("Истекла", Tone::critical);
        return;
    }
    // A started day counts as full: 2.5 days left give "3 дня", while the tone uses the exact
    // interval, here 216000 s, and is critical. 45 days give "1 мес. 15 дн.", 60 give "2 мес.".
    auto days = static_cast<int64_t>(std::ceil(interval / 86400));
    int64_t months = days / 30, rest = days - 30 * months;
    Tone t = interval > 604800 ? Tone::normal : interval >= 259200 ? Tone::warning : Tone::critical;
    if (days >= 30)
        set(rest == 0 ? std::to_string(months) + " мес."
                      : std::to_string(months) + " мес. " + std::to_string(rest) + " дн.",
            t);
    else if (interval < 86400)
        set("<1 дн.", t);
    else
        set(std::to_string(days) + " " + dayForm(days), t);
}

std::optional<ToneRgb> toneRgb(SubscriptionBadge::Tone tone) {
    using Tone = SubscriptionBadge::Tone;
    switch (tone) {
        case Tone::normal: return ToneRgb{0.2, 0.72, 0.36};
        case Tone::warning: return ToneRgb{0.95, 0.68, 0.38};
        case Tone::critical: return ToneRgb{0.98, 0.48, 0.48};
        case Tone::perpetual: return ToneRgb{0.94, 0.76, 0.34};
        case Tone::unknown: break;
    }
    return std::nullopt;
}

std::string normalisedEmail(std::string_view text) {
    // Qt's trimming and lower case know the whole of Unicode, as the user's typing may.
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toLower();
    return s.toStdString();
}

std::string filteredCode(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!asciiDigit(c)) continue;
        out += c;
        if (out.size() == 6) break;
    }
    return out;
}

std::optional<std::string> challengeOf(const std::optional<nlohmann::json>& reply) {
    if (!reply || !reply->is_object() || reply->empty()) return std::nullopt;
    return textOf(reply, "challenge_id");
}

std::optional<PairingCode> pairingCodeOf(const std::optional<nlohmann::json>& reply) {
    if (!reply || !reply->is_object() || reply->empty()) return std::nullopt;
    auto id = textOf(reply, "id"), secret = textOf(reply, "secret"), code = textOf(reply, "code");
    // An empty id could never be asked about: the code would run out unseen.
    if (!id || !secret || !code || id->empty()) return std::nullopt;
    // Six bytes that the filter leaves unchanged are six ASCII digits; "12 456" has the length but
    // filters to "12456" and is refused.
    if (code->size() != 6 || filteredCode(*code) != *code) return std::nullopt;
    PairingCode p{*id, *secret, *code, kPairLifetime};
    const nlohmann::json* expires = member(reply, "expires_in");
    if (expires && expires->is_number_integer()) {
        // Unsigned values beyond int64 count as long.
        int64_t n = expires->is_number_unsigned() && expires->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                        ? INT64_MAX
                        : expires->get<int64_t>();
        // Bounding before the narrowing keeps the cast within int: 0 or -5 becomes 1, 900 becomes
        // 300.
        p.lifetime = static_cast<int>(std::clamp<int64_t>(n, 1, kPairLifetime));
    }
    return p;
}

std::optional<std::string> pairingStateOf(const std::optional<nlohmann::json>& reply) {
    if (auto s = textOf(reply, "state")) return s;
    return textOf(reply, "status");
}

int secondsLeft(SysTime now, SysTime deadline) {
    if (deadline <= now) return 0;
    // 1.2 s left give 2, so 0 appears only once the deadline is reached.
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
    return static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// 65 gives "1:05" and 300 gives "5:00". The argument must not be negative, which secondsLeft
// ensures for its results.
std::string countdownText(int remaining) {
    int seconds = remaining % 60;
    return "Код действует ещё " + std::to_string(remaining / 60) + ":" + (seconds < 10 ? "0" : "") +
           std::to_string(seconds);
}

std::string codeAccessibleName(std::string_view code) {
    // The code is six ASCII digits by now; one blank between characters.
    std::string out = "Код: ";
    for (size_t i = 0; i < code.size(); ++i) {
        if (i > 0) out += ' ';
        out += code[i];
    }
    return out;
}

}  // namespace velor::app
