// The health loop's pure rules: verdicts, miss window, restart spacing,
// failover order and incident snapshot names.
#include <gtest/gtest.h>

#include "helper/tunnel/health.h"
#include "tests/helper/journal_support.h"

namespace velor {
namespace {

using std::chrono::seconds;

// An empty current mark is judged first: it gives waitNetwork even when netLost is set. With a
// mark present, either netLost or a mark that differs from the earlier one gives reconnect, and an
// empty earlier mark counts as different. Only an unchanged mark with no loss is counted as a miss
// of the channel itself.
TEST(HealthRules, Verdicts) {
    struct Case {
        std::string mark, was;
        bool netLost;
        verdict want;
        std::string name;
    } cases[] = {
        {"", "en0 192.168.1.10 192.168.1.1", false, verdict::waitNetwork, "ждать_сеть"},
        {"", "", true, verdict::waitNetwork, "ждать_сеть"},
        {"en0 192.168.1.10 192.168.1.1", "en0 192.168.1.10 192.168.1.1", true, verdict::reconnect, "переподключить"},
        {"en1 10.0.0.5 10.0.0.1", "en0 192.168.1.10 192.168.1.1", false, verdict::reconnect, "переподключить"},
        {"en0 192.168.1.10 192.168.1.1", "", false, verdict::reconnect, "переподключить"},
        {"en0 192.168.1.10 192.168.1.1", "en0 192.168.1.10 192.168.1.1", false, verdict::countMiss, "считать_промах"},
    };
    for (const auto& c : cases) {
        verdict v = decide(c.mark, c.was, c.netLost);
        EXPECT_EQ(v, c.want) << "mark=" << c.mark << " was=" << c.was << " lost=" << c.netLost;
        EXPECT_EQ(String(v), c.name);
        EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.want));
    }
}

// Four kept misses raise the flag and three do not, so {0, 30, 60, 179} flickers while {0, 30, 60,
// 181} loses its oldest entry and stays quiet.
TEST(HealthRules, MissesOfTheLastThreeMinutes) {
    SysTime t0 = SysTime(seconds(1'800'000'000));
    struct Case {
        std::vector<int> ago;  // seconds before now
        size_t kept;
        bool flicker;
    } cases[] = {
        {{}, 0, false},
        {{0, 1, 2}, 3, false},
        {{0, 30, 60, 179}, 4, true},
        {{0, 30, 60, 180}, 4, true},  // exactly 180 s old still counts
        {{0, 30, 60, 181}, 3, false},
        {{0, 500, 600, 700, 800}, 1, false},
    };
    for (const auto& c : cases) {
        std::vector<SysTime> misses;
        // The misses go in newest first, so pruning may not stop at the first recent entry from
        // the front: with 181 s at the back that would keep one too many.
        for (int a : c.ago) misses.push_back(t0 - seconds(a));
        auto [kept, flicker] = flickering(misses, t0);
        EXPECT_EQ(kept.size(), c.kept) << testing::PrintToString(c.ago);
        EXPECT_EQ(flicker, c.flicker) << testing::PrintToString(c.ago);
    }
}

TEST(HealthRules, StackRestartSpacing) {
    SysTime t0 = SysTime(seconds(1'800'000'000));
    struct Case {
        int previous;
        // A default SysTime is the clock's epoch, far more than 120 s before t0, so a stack that
        // was never restarted passes the spacing check without a flag of its own.
        SysTime last;
        bool want;
    } cases[] = {
        {0, SysTime{}, false},       // first finding: message only
        {1, SysTime{}, true},        // second finding, never restarted
        {1, t0 - seconds(119), false},
        {1, t0 - seconds(120), true},
        {5, t0 - seconds(10), false},
    };
    for (const auto& c : cases) EXPECT_EQ(shouldRestartStack(c.previous, c.last, t0), c.want) << c.previous;
}

Channel ch(const std::string& id, const std::string& type, const std::string& server) {
    Channel c;
    c.ID = id;
    c.Type = type;
    c.Server = server;
    return c;
}

// The result holds indices into the list, without the starting one, and channels of equal rank
// stay in list order. From index 1 of mixed (tls on B) the reality channel on A comes first as the
// same kind elsewhere, then quic on B, then the quic channels on A and C.
TEST(HealthRules, FailoverOrder) {
    std::vector<Channel> three = {ch("a", "quic", "A"), ch("b", "quic", "B"), ch("c", "tls", "A")};
    std::vector<Channel> mixed = {ch("0", "quic", "A"), ch("1", "tls", "B"), ch("2", "quic", "A"),
                                  ch("3", "reality", "A"), ch("4", "quic", "C"), ch("5", "quic", "B")};
    struct Case {
        const std::vector<Channel>* list;
        // An index outside the list, such as -1 or 3 for three channels, gives an empty order.
        int from;
        std::vector<int> want;
    } cases[] = {
        {&three, 0, {1, 2}},
        {&three, 2, {0, 1}},  // tls on A: quic on A (other kind, same server) before quic on B
        {&three, 1, {0, 2}},
        // same kind elsewhere (4, 5), other kind here (3), same kind here (2), other kind elsewhere (1)
        {&mixed, 0, {4, 5, 3, 2, 1}},
        // "tls" and "reality" are one kind: neither rides on UDP
        {&mixed, 1, {3, 5, 0, 2, 4}},
        {&three, 3, {}},
        {&three, -1, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(switchOrder(*c.list, c.from), c.want) << "from " << c.from;
    std::vector<Channel> one = {ch("only", "quic", "A")};
    EXPECT_TRUE(switchOrder(one, 0).empty());
}

TEST(HealthRules, IncidentSnapshot) {
    // Both outputs print local time, so the zone is fixed before t is made. The file name stops at
    // the minute: 09:15:42 becomes 0915, and two incidents within one minute share a name.
    test::ScopedTZ tz("Europe/Moscow");
    SysTime t = test::localTime(2026, 3, 1, 9, 15, 42);
    EXPECT_EQ(incidentFileName(t), "сбой-2026-03-01-0915.txt");
    EXPECT_EQ(incidentText(t, "center-n1-q", "канал отказал: код 1", "default 192.168.1.1 UGScg en0\n"),
              "время: 2026-03-01T09:15:42+03:00\nканал: center-n1-q\nпричина: канал отказал: код 1\n\n"
              "состояние сети:\ndefault 192.168.1.1 UGScg en0\n");
}

}  // namespace
}  // namespace velor
