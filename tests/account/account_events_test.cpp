// The account-event stream in process: the line parser as a table, the waits
// between streams, and the worker on the manual clock against the fake
// provider's plain-HTTP stream reached through a SOCKS entry of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "helper/account/events.h"
#include "tests/account/personal_channel_fixture.h"

namespace velor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::waitFor;

// --- the parser ---

struct delivered {
    std::string id;
    bool revoked;
    bool operator==(const delivered&) const = default;
};

// Found by argument-dependent lookup, so a failed comparison of two vectors prints entries such as
// "7" or "1/revoked" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const delivered& d) { return os << d.id << (d.revoked ? "/revoked" : ""); }

// A reader handing out text in pieces of chunk bytes, then the end (or err).
byteSource pieces(const std::string& text, size_t chunk, std::string err = "") {
    // The offset lives on the heap because the lambda captures by value and is not mutable. Copies
    // of the returned source therefore share one read position, and the captured copy of text
    // keeps the bytes alive after the caller's string is gone.
    auto off = std::make_shared<size_t>(0);
    return [=](char* buf, size_t n) -> Result<size_t> {
        // The end is reported only once all the text is handed out, so the parser first gets every
        // byte and then either err or a zero count. Further calls repeat that same answer.
        if (*off == text.size()) {
            if (!err.empty()) return fail(err);
            return size_t{0};
        }
        // The smallest of three limits: the caller's buffer, the piece size and what is left. With
        // chunk 5, a 12-byte text comes out as 5, 5 and 2 bytes, if the buffer holds 5 or more,
        // and then the end.
        size_t k = std::min({n, chunk, text.size() - *off});
        std::memcpy(buf, text.data() + *off, k);
        *off += k;
        return k;
    };
}

TEST(AccountEventParser, Table) {
    // Sits exactly on the line limit: 4 + 16380 = 16384 bytes passes, and the row that appends one
    // "y" makes 16385 and fails. The CR row shows that a trailing carriage return does not count
    // towards the limit.
    const std::string longID(16384 - 4, 'x');  // "id: " + this is 16384 bytes
    struct row {
        const char* name;
        std::string input;
        std::vector<delivered> want;
        // A clean end of input is the error "EOF" here, not a success. Success is left for a
        // stream that was ended by a revoked event.
        std::string result;  // the error text; empty: success
        std::string readError = "";
    } rows[] = {
        {"one account event", "id: 7\nevent: account\n\n", {{"7", false}}, "EOF"},
        {"no space after the colon", "id:7\nevent:account\n\n", {{"7", false}}, "EOF"},
        {"surrounding white space", "id: \t7 \nevent:  account\t\n\n", {{"7", false}}, "EOF"},
        {"carriage returns", "id: 7\r\nevent: account\r\n\r\n", {{"7", false}}, "EOF"},
        {"same id twice in a row counts once", "id: 7\nevent: account\n\nid: 7\nevent: account\n\n", {{"7", false}}, "EOF"},
        {"same id after another counts again",
         "id: 7\nevent: account\n\nid: 8\nevent: account\n\nid: 7\nevent: account\n\n",
         {{"7", false}, {"8", false}, {"7", false}},
         "EOF"},
        {"no id line", "event: account\n\n", {}, "EOF"},
        {"an id is not kept past its event", "id: 7\n\nevent: account\n\n", {}, "EOF"},
        {"other kinds and lines are ignored",
         ": comment\nid: 1\nevent: ping\ndata: {}\n\nid: 2\nevent: Account\n\nid: 3\nretry: 5\nevent: account\ndata: x\n\n",
         {{"3", false}},
         "EOF"},
        {"an event cut off by the end is not delivered", "id: 7\nevent: account\n", {}, "EOF"},
        {"revoked ends the parse with success", "id: 1\nevent: revoked\n\nid: 2\nevent: account\n\n", {{"1", true}}, ""},
        {"a read error is reported", "id: 1\nevent: account\n\n", {{"1", false}}, "connection reset", "connection reset"},
        {"the longest line", "id: " + longID + "\nevent: account\n\n", {{longID, false}}, "EOF"},
        {"the longest line with its CR", "id: " + longID + "\r\nevent: account\n\n", {{longID, false}}, "EOF"},
        {"a line one byte too long", "id: " + longID + "y\nevent: account\n\n", {}, "event stream: line too long"},
        {"an endless line", std::string(100000, 'z'), {}, "event stream: line too long"},
    };
    for (const auto& r : rows) {
        // One-byte pieces split the input at every possible place, also between CR and LF;
        // five-byte pieces cut lines at uneven places; the largest size offers the whole input at
        // once. The outcome must not depend on how the bytes arrive.
        for (size_t chunk : {size_t{1}, size_t{5}, size_t{1 << 20}}) {
            std::vector<delivered> got;
            // Events are collected even when the parse fails later, so a row can expect both a
            // delivery and an error, as the read error row does.
            Status st = readAccountEvents(pieces(r.input, chunk, r.readError),
                                          [&](const std::string& id, bool revoked) { got.push_back({id, revoked}); });
            std::string label = std::string(r.name) + " (pieces of " + std::to_string(chunk) + ")";
            EXPECT_EQ(got, r.want) << label;
            EXPECT_EQ(st ? std::string() : st.error().message, r.result) << label;
        }
    }
}

// --- the waits ---

TEST(AccountEventDelay, Table) {
    // Stand in for the random part of the wait. The function is handed the largest amount that may
    // be added, so these two give the lower and the upper edge of the jitter.
    auto none = [](nanoseconds) { return nanoseconds(0); };
    auto most = [](nanoseconds max) { return max; };
    struct row {
        const char* name;
        // previous is the wait before the stream that just ended, zero if there was none; lived is
        // how long that stream lasted. More than 60 seconds of life resets the back-off, exactly
        // 60 does not.
        nanoseconds previous, lived;
        bool fullJitter;
        nanoseconds want;
    } rows[] = {
        {"first failure", seconds(0), seconds(0), false, seconds(5)},
        {"second", seconds(5), seconds(1), false, seconds(10)},
        {"third", seconds(10), seconds(0), false, seconds(20)},
        {"fourth", seconds(20), seconds(0), false, seconds(40)},
        {"capped", seconds(40), seconds(0), false, seconds(60)},
        {"stays capped", seconds(75), seconds(0), false, seconds(60)},
        {"a minute is still short", seconds(40), seconds(60), false, seconds(60)},
        {"a long life starts over", seconds(60), seconds(61), false, seconds(5)},
        {"jitter adds a quarter at most", seconds(0), seconds(0), true, milliseconds(6250)},
        {"the jittered wait is the next base", milliseconds(6250), seconds(0), true, milliseconds(15625)},
        {"a long life with jitter", seconds(60), seconds(600), true, milliseconds(6250)},
        {"the cap with jitter", seconds(60), seconds(0), true, seconds(75)},
    };
    // The base is doubled and capped at 60 seconds before the jitter is added. From 6.25 s:
    // doubled 12.5 s, plus a quarter of 3.125 s, gives 15.625 s. From 60 s with jitter: capped 60
    // s plus 15 s gives 75 s, so a wait may exceed the cap.
    for (const auto& r : rows)
        EXPECT_EQ(nextEventDelay(r.previous, r.lived, r.fullJitter ? std::function(most) : std::function(none)), r.want)
            << r.name;
}

TEST(AccountEventDelay, RandomAmountsStayWithinTheirBounds) {
    struct row {
        // Fills the random bytes, which are scaled onto the range with both ends included: all
        // zeros give 0, all ones the full 3 seconds, and half the range 1.5 seconds.
        unsigned char fill;
        nanoseconds want;
    } rows[] = {{0x00, nanoseconds(0)}, {0xff, seconds(3)}, {0x80, milliseconds(1500)}};
    for (const auto& r : rows) {
        RandomSource src = [&](unsigned char* out, size_t n) {
            std::memset(out, r.fill, n);
            // Clears all but the last byte, which stays 0x80. Filling every byte with 0x80 would
            // give a number slightly above half and miss the exact 1500 ms.
            if (r.fill == 0x80) std::memset(out, 0, n - 1);  // little-endian 2^63
            return true;
        };
        EXPECT_EQ(randomUpTo(src, seconds(3)), r.want) << int(r.fill);
    }
    // A failing random source yields a zero amount rather than an error, so the wait simply goes
    // without jitter.
    EXPECT_EQ(randomUpTo([](unsigned char*, size_t) { return false; }, seconds(3)), nanoseconds(0));
}

// --- the worker ---

class AccountEvents : public test::PersonalChannelTest {
protected:
    std::stop_source stop;
    std::thread worker;
    // Copied when the fixture is constructed, before a test body runs. accountEventLimits() hands
    // out a reference to state that outlives the test, so a change left in place would reach the
    // next one.
    streamLimits savedLimits = accountEventLimits();

    void TearDown() override {
        stop.request_stop();
        // The join comes before the limits are restored and the base fixture is torn down, because
        // the worker may still use the account until it returns. Tests that start no worker have
        // nothing to join; a thread destroyed while joinable would end the process.
        if (worker.joinable()) worker.join();
        accountEventLimits() = savedLimits;
        test::PersonalChannelTest::TearDown();
    }
    void startWorker() {
        // The thread holds its own copies of the account pointer and the stop token and does not
        // capture the fixture.
        worker = std::thread([a = app.account, token = stop.get_token()] { a->runAccountEvents(token); });
    }
};

TEST_F(AccountEvents, EventsRaiseTheRevisionAndRevokedEndsTheStreamUntilTheBackOff) {
    startWorker();
    // Wait until the provider holds the stream: an event pushed earlier might find no listener.
    ASSERT_TRUE(api.waitEventStreams(1, milliseconds(20000)));
    api.pushEvent("account");
    ASSERT_TRUE(waitFor([&] { return revision() == 1; }));
    EXPECT_TRUE(status()["active"].get<bool>());
    api.pushEvent("revoked");
    ASSERT_TRUE(waitFor([&] { return revision() == 2; }));
    // Both kinds of event raise the revision, but revoked also turns the account inactive at once,
    // without waiting for a new stream.
    EXPECT_FALSE(status()["active"].get<bool>());
    // Read from the manual clock, which stands still until the test advances it, so the real time
    // spent waiting does not blur the back-off.
    MonoTime revokedAt = steadyNow();

    // The stream has ended; the next opens only after the 5-second back-off.
    ASSERT_TRUE(stepUntil([&] { return opens() == 2; }));
    auto o = openings();
    EXPECT_GE(o[1].at - revokedAt, seconds(5));
    EXPECT_LE(o[1].at - revokedAt, seconds(8));  // the test's steps may overshoot a little
    ASSERT_TRUE(api.waitEventStreams(1, milliseconds(20000)));
    EXPECT_TRUE(api.violations().empty());
    // The requests arrive without TLS and with no Authorization value, so the account token is not
    // put into that header on a plain connection.
    for (const auto& r : api.requestsTo("/v1/events")) {
        EXPECT_FALSE(r.tls);
        EXPECT_EQ(r.header("Authorization"), "");
        EXPECT_EQ(r.header("Accept"), "text/event-stream");
    }
}

TEST_F(AccountEvents, StreamsThatFailAtOnceBackOffDoubling) {
    // Set before the worker starts, so that the first opening fails too and the sequence of waits
    // begins at 5 seconds.
    refuseSessions = true;
    startWorker();
    // Refused attempts count as openings. Five of them enclose the four gaps compared below, at
    // least 5 + 10 + 20 + 40 = 75 seconds on the manual clock.
    ASSERT_TRUE(stepUntil([&] { return opens() >= 5; }));
    auto o = openings();
    const seconds want[] = {seconds(5), seconds(10), seconds(20), seconds(40)};
    for (size_t i = 0; i < 4; ++i) {
        auto gap = o[i + 1].at - o[i].at;
        EXPECT_GE(gap, want[i]) << i;
        EXPECT_LE(gap, want[i] + seconds(3)) << i;  // the test's steps may overshoot a little
    }
}

TEST_F(AccountEvents, AChannelSwitchReopensAtOnceOnTheNewChannel) {
    startWorker();
    ASSERT_TRUE(api.waitEventStreams(1, milliseconds(20000)));
    MonoTime switched = steadyNow();
    {
        std::lock_guard lk(app.mu);
        // Index 1 is the second channel of the list. The block releases the mutex before the clock
        // is stepped, so that other threads can take it.
        app.active = 1;
    }
    ASSERT_TRUE(stepUntil([&] { return opens() == 2; }));
    auto o = openings();
    EXPECT_EQ(o[0].channel, "center-de-main");
    EXPECT_EQ(o[1].channel, "center-de-alt");
    // Less than the shortest back-off of 5 seconds, which shows that a switch does not go through
    // the waiting used after a failure.
    EXPECT_LE(o[1].at - switched, seconds(4));
    // Events on the new stream count; the old one is gone.
    // Pushed until the new stream has taken one (it may not be listening yet).
    ASSERT_TRUE(waitFor([&] {
        api.pushEvent("account");
        // Several pushes may arrive before the check looks, so the exact count is open.
        return revision() >= 1;
    }));
}

TEST_F(AccountEvents, SigningOutClosesTheStreamAndOpensNoOther) {
    startWorker();
    ASSERT_TRUE(api.waitEventStreams(1, milliseconds(20000)));
    {
        std::lock_guard lk(app.account->mu);
        // Without a token there is no selection, which is what the worker sees of a sign-out.
        app.account->token.clear();
    }
    // A second advanced before the worker sleeps would not count towards its sleep, so each
    // advance first waits for a sleeper.
    clock.waitForSleepers(1);
    clock.advance(seconds(1));
    // The worker cancels the stream; the provider notices at its next write.
    ASSERT_TRUE(stepUntil([&] {
        api.pushEvent("account");
        return api.openEventStreams() == 0;
    }, 10));
    // Thirty seconds are well past the first back-off of 5, so a worker that treated the closing
    // as a failure would have opened a second stream by now.
    for (int i = 0; i < 30; ++i) {
        clock.waitForSleepers(1);
        clock.advance(seconds(1));
    }
    EXPECT_EQ(opens(), 1u);
    // The events pushed to make the provider write did not count: after the sign-out nothing from
    // the old stream reaches the account.
    EXPECT_EQ(revision(), 0u);
}

TEST_F(AccountEvents, ASilentStreamIsDroppedAtTheIdleDeadline) {
    startWorker();
    ASSERT_TRUE(api.waitEventStreams(1, milliseconds(20000)));
    // An event shows the stream being read; the next read starts right after it.
    api.pushEvent("account");
    ASSERT_TRUE(waitFor([&] { return revision() == 1; }));
    // Real time for the worker to get from delivering the event into its next read, whose idle
    // deadline starts at the manual time noted below.
    std::this_thread::sleep_for(milliseconds(100));
    MonoTime lastRead = steadyNow();
    // 64 seconds of silence keep it.
    for (int i = 0; i < 64; ++i) {
        clock.waitForSleepers(1);
        clock.advance(seconds(1));
    }
    // The manual clock is one second short of the 65-second deadline. The 400 ms of real time
    // exceed one poll slice, so the reader has looked at the clock at least once.
    EXPECT_FALSE(waitFor([&] { return opens() > 1; }, milliseconds(400)));
    // A read notices its deadline within a poll slice of real time (250 ms).
    ASSERT_TRUE(stepUntil([&] { return opens() == 2; }, 20, milliseconds(400)));
    auto gap = openings()[1].at - lastRead;
    // It lived more than a minute: reopened 5 seconds after the drop at 65.
    EXPECT_GE(gap, seconds(70));
    EXPECT_LE(gap, seconds(75));
}

TEST_F(AccountEvents, AReplyThatIsNoEventStreamIsRefused) {
    struct row {
        const char* name;
        test::FakeReply reply;
    } rows[] = {
        {"JSON", test::FakeReply::json(200, "{}")},
        {"an error status", [] {
             // Each row breaks a single condition: this one has the right content type and a bad
             // status, the JSON row a good status and the wrong type.
             auto r = test::FakeReply::json(503, "");
             r.contentType = "text/event-stream";
             return r;
         }()},
    };
    auto selection = app.account->eventSelection();
    ASSERT_TRUE(selection);
    for (const auto& r : rows) {
        // Dropped first, so that the reply of the previous row cannot answer this request.
        api.clearScripts();
        api.script("GET", "/v1/events", r.reply);
        // Called directly on the test's thread, with no worker and no back-off. The default stop
        // token can never request a stop.
        Status st = app.account->consumeAccountEvents({}, *selection);
        ASSERT_FALSE(st) << r.name;
        EXPECT_EQ(st.error().message, kEventStreamUnavailable) << r.name;
    }
}

TEST_F(AccountEvents, SelectionNeedsTokenDeviceActiveIndexAndAPersonalChannel) {
    CenterAccount& a = *app.account;
    auto base = a.eventSelection();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->token, test::kAccountToken);
    EXPECT_EQ(base->channel.ID, "center-de-main");
    EXPECT_EQ(base->channel.Password, "personal");  // with its credentials
    struct row {
        const char* name;
        // undo must put back exactly what change took away, as the rows run one after another on
        // the same account.
        std::function<void()> change, undo;
    } rows[] = {
        {"no token", [&] { std::lock_guard lk(a.mu); a.token.clear(); },
         [&] { std::lock_guard lk(a.mu); a.token = test::kAccountToken; }},
        {"no device", [&] { std::lock_guard lk(a.mu); a.profile.DeviceID.clear(); },
         [&] { std::lock_guard lk(a.mu); a.profile.DeviceID = "dev-1"; }},
        {"index past the list", [&] { std::lock_guard lk(app.mu); app.active = 2; },
         [&] { std::lock_guard lk(app.mu); app.active = 0; }},
        {"a channel that is not personal", [&] {
             // The list is copied, edited and set as a whole; the current one is not changed in
             // place. The new ID lacks the "center-" form of the other two, while the index stays
             // valid.
             auto list = *app.channels();
             list[0].ID = "lab-1";
             app.setChannels(list);
         },
         [&] {
             auto list = *app.channels();
             list[0].ID = "center-de-main";
             app.setChannels(list);
         }},
    };
    for (const auto& r : rows) {
        r.change();
        EXPECT_FALSE(a.eventSelection()) << r.name;
        r.undo();
        auto again = a.eventSelection();
        ASSERT_TRUE(again) << r.name;
        // Proves that the selection was lost through this row's change alone and that the next row
        // starts from the full state.
        EXPECT_TRUE(again->same(*base)) << r.name;
    }
}

}  // namespace
}  // namespace velor
