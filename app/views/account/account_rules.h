// The account window's rules, apart from any widget: which page and which
// sign-in branch show, the badge's text and tone, the code filter, and how
// the sign-in and pairing views read their replies. The sentences a failed
// sign-in or pairing call ends in are the model's (access_errors.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/client/account_status.h"
#include "app/client/status.h"
#include "common/clock.h"

namespace velor::app {

// --- the root's page and the sign-in page's branch ---

enum class AccountPage { import, cabinet, signIn };
AccountPage accountPage(const AccountStatus& account);

enum class SignInBranch { checking, prepare, methods };
SignInBranch signInBranch(const Status& status, bool helperChecking);

// --- the subscription badge ---

struct SubscriptionBadge {
    enum class Tone { normal, warning, critical, unknown, perpetual };
    std::string title;
    Tone tone = Tone::unknown;

    SubscriptionBadge(bool signedIn, bool active, std::optional<int64_t> endsAt, SysTime now);
    bool operator==(const SubscriptionBadge&) const = default;
};

// The tone's sRGB colour; unknown has none of its own (the muted colour).
struct ToneRgb {
    double r, g, b;
};
std::optional<ToneRgb> toneRgb(SubscriptionBadge::Tone tone);

// --- e-mail sign-in ---

// The address trimmed of white space and line breaks, in lower case.
std::string normalisedEmail(std::string_view text);
// The first six ASCII digits of the text, everything else dropped.
std::string filteredCode(std::string_view text);
// "challenge_id" of a successful send reply; none when it is missing or not a text.
std::optional<std::string> challengeOf(const std::optional<nlohmann::json>& reply);

// --- pairing from another device ---

inline constexpr int kPairLifetime = 300;  // seconds, the longest and the default

struct PairingCode {
    std::string id, secret, code;
    int lifetime = kPairLifetime;  // seconds, 1 to 300
};
// A create reply: "id", "secret" and "code" texts, the id not empty and the
// code six ASCII digits; "expires_in" when an integer, held to 1..300.
std::optional<PairingCode> pairingCodeOf(const std::optional<nlohmann::json>& reply);
// "state", else "status", when a text.
std::optional<std::string> pairingStateOf(const std::optional<nlohmann::json>& reply);
// Whole seconds to the deadline, a started second counting as full, never below 0.
int secondsLeft(SysTime now, SysTime deadline);
// "Код действует ещё m:ss".
std::string countdownText(int remaining);
// "Код: 1 2 3 4 5 6".
std::string codeAccessibleName(std::string_view code);

}  // namespace velor::app
