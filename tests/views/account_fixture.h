// The account views over the real model and the scripted fake socket, with
// replies of chosen routes held until the test releases them, and the
// views' periodic ticks fired by the test on a manual clock.
#pragma once

#include <QApplication>
#include <QTest>

#include <deque>
#include <map>
#include <mutex>

#include "app/views/widgets.h"
#include "common/clock.h"
#include "tests/model/model_fixture.h"

namespace velor::test {

// Passes every request on; the replies of held routes ("POST /account/pair/requests",
// matched on the request line up to any query) wait until released.
class HoldingTransport : public app::Transport {
public:
    explicit HoldingTransport(std::shared_ptr<app::Transport> inner) : inner_(std::move(inner)) {}

    void hold(const std::string& route) {
        std::lock_guard lk(mu_);
        holds_[route];
    }
    // Replies of the route pass again; any still held wait for release.
    void unhold(const std::string& route) {
        std::lock_guard lk(mu_);
        if (auto it = holds_.find(route); it != holds_.end() && it->second.empty()) holds_.erase(it);
    }
    void send(app::HelperRequest r, app::HelperDone done) override {
        std::string route = r.method + " " + r.path.substr(0, r.path.find('?'));
        {
            std::lock_guard lk(mu_);
            if (!holds_.count(route)) return inner_->send(std::move(r), std::move(done));
        }
        inner_->send(std::move(r), [this, route, done = std::move(done)](std::optional<app::HelperReply> reply) {
            std::lock_guard lk(mu_);
            holds_[route].push_back([done, reply] { done(reply); });
        });
    }
    std::optional<app::HelperReply> roundTrip(const app::HelperRequest& r) override { return inner_->roundTrip(r); }

    // How many replies of the route wait.
    size_t held(const std::string& route) {
        std::lock_guard lk(mu_);
        auto it = holds_.find(route);
        return it == holds_.end() ? 0 : it->second.size();
    }
    // Waits until n replies of the route wait; false when limit passed first.
    bool waitHeld(const std::string& route, size_t n = 1) {
        return pumpUntil([&] { return held(route) >= n; });
    }
    // Hands the oldest held reply of the route on.
    void release(const std::string& route) {
        std::function<void()> next;
        {
            std::lock_guard lk(mu_);
            auto& q = holds_[route];
            if (q.empty()) {
                ADD_FAILURE() << "nothing held for " << route;
                return;
            }
            next = std::move(q.front());
            q.pop_front();
        }
        next();
    }

private:
    std::shared_ptr<app::Transport> inner_;
    std::mutex mu_;
    std::map<std::string, std::deque<std::function<void()>>> holds_;
};

// A signed-out account with a verified server list.
inline std::string signedOut(const std::string& extra = "") {
    nlohmann::json j = nlohmann::json::parse(accountBody("", R"({"signed_in": false, "active": false, "ends_at": null, "plan": ""})"));
    if (!extra.empty()) j.update(nlohmann::json::parse(extra));
    return j.dump();
}

class AccountViewTest : public ModelTest {
protected:
    AccountViewTest() {
        app::viewSettings() = {true, true};
        holding = std::make_shared<HoldingTransport>(transport);
        ports.transport = holding;
    }
    ~AccountViewTest() override { app::viewSettings() = {}; }

    // The running model holding this account state and status.
    void start(const std::string& account, const std::string& status = statusBody(false, true)) {
        answer("GET /account/status", 200, account);
        answer("GET /status", 200, status);
        core().launch();
        auto a = app::decodeAccountStatus(account);
        auto s = app::decodeStatus(status);
        ASSERT_TRUE(a && s);
        ASSERT_TRUE(pumpUntil([&] { return core().account() == *a && core().status() == *s; }));
    }
    // The next polls answer this account state; waits until the model holds it.
    void moveAccount(const std::string& account) {
        answer("GET /account/status", 200, account);
        auto a = app::decodeAccountStatus(account);
        ASSERT_TRUE(a);
        ASSERT_TRUE(pumpUntil([&] { return core().account() == *a; }));
    }
    void moveStatus(const std::string& status) {
        answer("GET /status", 200, status);
        auto s = app::decodeStatus(status);
        ASSERT_TRUE(s);
        ASSERT_TRUE(pumpUntil([&] { return core().status() == *s; }));
    }
    // Lets a few polls of the model go by.
    void letPollsPass(int n = 3) {
        size_t before = transport->sent("GET", "/account/status").size();
        ASSERT_TRUE(pumpUntil([&] { return transport->sent("GET", "/account/status").size() >= before + n; }));
        QCoreApplication::processEvents();
    }
    // The requests sent to a route (method and target up to the query).
    std::vector<SentRequest> sentTo(const std::string& method, const std::string& path) const {
        std::vector<SentRequest> out;
        for (auto& s : transport->sent())
            if (s.request.method == method && s.request.path.substr(0, s.request.path.find('?')) == path) out.push_back(s);
        return out;
    }
    static nlohmann::json bodyOf(const SentRequest& s) { return nlohmann::json::parse(s.request.payload); }

    std::shared_ptr<HoldingTransport> holding;
    ManualClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
    ScopedClock useClock{clock};
};

}  // namespace velor::test
