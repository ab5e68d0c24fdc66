/*
 * Checks the small helpers behind the control routes without a server: turning raw errors into
 * plain words, limiting how often a speed check may run, and building the status JSON. Time is
 * passed to the limiter as an argument, so its window is tested with computed moments and no
 * waiting.
 */
#include <gtest/gtest.h>

#include "helper/user/control.h"

namespace velor {
namespace {

// human() looks for each table phrase anywhere in the error and returns the words of the first row
// that occurs. "read: unexpected EOF" contains "EOF" and gets its text, while an error matching no
// row comes back unchanged.
TEST(ControlHuman, PhrasesInTableOrder) {
    struct Case {
        const char* error;
        const char* shown;
    } cases[] = {
        {"", ""},
        {"dial tcp 127.0.0.1:24110: connect: connection refused", "канал не запущен"},
        {"read: unexpected EOF", "сервер закрыл соединение"},
        {"EOF", "сервер закрыл соединение"},
        {"старт: канал не поднялся за 10 с", "канал не поднялся"},
        {"write: network is unreachable", "пропала сеть: сменился сетевой интерфейс"},
        {"context deadline exceeded", "сервер не ответил вовремя"},
        {"read tcp: i/o timeout", "сервер не ответил вовремя"},
        {"reality verification failed", "сервер отверг ключ доступа"},
        {"tls: authentication failed", "сервер отверг ключ доступа"},
        {"lookup x: no such host", "не удалось определить адрес"},
        {"transport closed", "соединение с сервером разорвано"},
        {"no recent network activity", "сервер перестал отвечать"},
        // The first row that occurs wins, whatever its position in the text.
        {"EOF after network is unreachable", "пропала сеть: сменился сетевой интерфейс"},
        {"connection refused, then i/o timeout", "сервер не ответил вовремя"},
        // Matching is exact: other spellings stay as they are.
        {"Connection refused", "Connection refused"},
        {"eof", "eof"},
        {"помощник не установлен", "помощник не установлен"},
    };
    for (const auto& c : cases) EXPECT_EQ(human(c.error), c.shown) << c.error;
    // Pins the table's size, so a new row has to be counted here and deserves a case above.
    EXPECT_EQ(errorWords().size(), 11u);
    // Success has no error text and yields an empty string, the same as an empty error.
    EXPECT_EQ(human(Status{}), "");
    EXPECT_EQ(human(Status(fail("x: connection refused"))), "канал не запущен");
}

TEST(ControlLimiter, OneCheckPerFiveSeconds) {
    CheckLimiter l;
    MonoTime t0{std::chrono::hours(1)};
    // Asking for the wait reserves nothing: the check right after it is still allowed.
    auto w0 = l.wait(t0);
    EXPECT_EQ(w0.first.count(), 0);
    EXPECT_EQ(w0.second.count(), 0);
    EXPECT_TRUE(l.allow(t0).first);

    auto refused = l.allow(t0 + seconds(3));
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, seconds(2));
    EXPECT_EQ(retryText(refused.second), "повторить через 2 с");
    // A refusal does not move the window.
    auto w = l.wait(t0 + seconds(3));
    EXPECT_EQ(w.first, seconds(2));
    EXPECT_EQ(w.second, seconds(5));

    // The end of the window is already free: exactly five seconds later nothing remains to wait.
    auto atEdge = l.wait(t0 + seconds(5));
    EXPECT_EQ(atEdge.first.count(), 0);
    EXPECT_EQ(atEdge.second.count(), 0);
    EXPECT_TRUE(l.allow(t0 + seconds(5)).first);
    // The check allowed at five seconds opened a new window up to ten, so six is refused although
    // it lies outside the first one.
    EXPECT_FALSE(l.allow(t0 + seconds(6)).first);
}

// Whole seconds are shown, with halves going up: 2500 ms gives 3 and 2499 ms gives 2. A short wait
// can therefore read as 0, as 400 ms does.
TEST(ControlLimiter, RetryTextRoundsHalvesAway) {
    struct Case {
        milliseconds wait;
        const char* text;
    } cases[] = {
        {milliseconds(5000), "повторить через 5 с"}, {milliseconds(2500), "повторить через 3 с"},
        {milliseconds(2499), "повторить через 2 с"}, {milliseconds(400), "повторить через 0 с"},
        {milliseconds(500), "повторить через 1 с"},
    };
    for (const auto& c : cases) EXPECT_EQ(retryText(c.wait), c.text) << c.wait.count();
}

// Compares the keys as a sequence, so adding, removing or moving one fails the test even when the
// values are right.
TEST(ControlStatus, KeysInOrderAndListsNeverNull) {
    StatusView v;
    auto j = statusJSON(v);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"allow_server_selection", "running", "active", "auto", "helper",
                                     "helper_outdated", "center_routing", "primary", "verified", "latency_ms",
                                     "down_bps", "up_bps", "peak_bps", "best_bps", "check_wait_ms",
                                     "check_total_ms", "check_next_ms", "message", "channels", "autoconnect",
                                     "protected", "protection_armed"};
    EXPECT_EQ(keys, want);
    // Searching the whole text covers each field at once; an empty list must appear as [] and not
    // as null.
    EXPECT_EQ(j.dump().find("null"), std::string::npos);
    EXPECT_TRUE(j["best_bps"].is_array());
    EXPECT_TRUE(j["channels"].is_array());
    EXPECT_EQ(j["check_next_ms"], 5000);
    EXPECT_EQ(j["auto"], true);

    // Nine billion exceeds what 32 bits can hold, so a narrower type on the way would change the
    // number.
    v.bestBps = {0, 9000000000LL};
    v.channels = {"Москва", "b"};
    v.latencyMs = 42;
    auto k = statusJSON(v);
    EXPECT_EQ(k["best_bps"][1].get<int64_t>(), 9000000000LL);
    EXPECT_EQ(k["channels"][0], "Москва");
    EXPECT_EQ(k["latency_ms"], 42);
}

}  // namespace
}  // namespace velor
