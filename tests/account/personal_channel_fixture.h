// What the in-process tests of the event stream and the diagnostics uploads
// share: a signed-in user helper record whose profile has two personal
// channels on one node, the first active, and private sessions replaced by a
// client that reaches the fake provider through a SOCKS entry of the test (no
// engine), with every opening recorded.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/account/user_account_fixture.h"
#include "tests/support/fake_provider.h"
#include "tests/support/fake_socks.h"

namespace velor::test {

class PersonalChannelTest : public UserAccountTest {
protected:
    FakeProvider api{std::vector<std::string>{"node"}};
    FakeSocks socks{[this] {
        FakeSocksOptions o;
        o.forward = {{"127.0.0.1:40482", api.port("node")}};
        return o;
    }()};

    struct opening {
        MonoTime at;
        std::string channel;
    };
    std::mutex mu;
    std::vector<opening> opened;
    std::atomic<bool> refuseSessions{false};
    std::function<void()> onOpen;  // runs inside every opening

    void SetUp() override {
        UserAccountTest::SetUp();
        auto reply = profileReply(caPEM);
        auto second = reply["nodes"][0]["channels"][0];
        second["id"] = "alt";
        second["port"] = 8443;
        reply["nodes"][0]["channels"].push_back(second);
        service.answer("GET /v1/profile", 200, reply);
        CenterAccount& a = build();
        ASSERT_TRUE(a.refresh());
        auto converted = a.profile.channels(a.list);
        ASSERT_TRUE(converted);
        ASSERT_EQ(converted->size(), 2u);
        app.setChannels(*converted);
        {
            std::lock_guard lk(app.mu);
            app.active = 0;
        }
        a.random = [](unsigned char* out, size_t n) {
            std::memset(out, 0, n);
            return true;
        };
        a.openPersonalSession = [this](const callContext&, const bootstrap& b, const Channel& c) -> Result<centerSession> {
            {
                std::lock_guard lk(mu);
                opened.push_back({steadyNow(), c.ID});
            }
            EXPECT_EQ(b.Serial, app.account->list.Serial);
            if (onOpen) onOpen();
            if (refuseSessions) return fail("no node");
            centerSession s;
            s.client = privateCenterClient(socks.port(), "secret", *pinnedTLS(api.fingerprint()));
            return s;
        };
    }

    size_t opens() {
        std::lock_guard lk(mu);
        return opened.size();
    }
    std::vector<opening> openings() {
        std::lock_guard lk(mu);
        return opened;
    }
    // Moves the manual clock a second at a time, each time once a worker
    // sleeps, until done holds; false after limit steps.
    bool stepUntil(const std::function<bool()>& done, int limit = 200,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(20)) {
        for (int i = 0; i < limit; ++i) {
            if (waitFor(done, settle)) return true;
            clock.waitForSleepers(1);
            clock.advance(std::chrono::seconds(1));
        }
        return done();
    }
    uint64_t revision() { return status()["revision"].get<uint64_t>(); }
    void setToken(const std::string& token) {
        std::lock_guard lk(app.account->mu);
        app.account->token = token;
    }
};

}  // namespace velor::test
