// What the in-process tests of the user helper's account share: the manual
// clock and channel CA of the bootstrap tests, a user helper record over a
// temporary state folder, and a system service played by the test through the
// record's command hook: status, credential_read and credential_write (kept in
// memory, refusable), stop, profile (installing profileReply's channel unless
// told otherwise), and center_api answered by a script per method and path.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/account/center.h"
#include "helper/account/center_account.h"
#include "helper/app.h"
#include "helper/command.h"
#include "helper/journal.h"
#include "helper/net/http_server.h"
#include "tests/account/bootstrap_fixture.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::test {

// Polls on real time: the process clock is the manual one.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return within(limit, done);
}

inline constexpr const char* kAccountToken = "account-token-1";

// A profile reply whose one channel passes the checks against caPEM.
inline nlohmann::ordered_json profileReply(const std::string& caPEM, const std::string& deviceID = "dev-1") {
    return {{"allow_server_selection", true},
            {"device_id", deviceID},
            {"refresh_seconds", 600},
            {"certificate", caPEM},
            {"subscription", {{"active", true}, {"plan_name", "Месяц"}, {"ends_at", 1'900'000'000}}},
            {"nodes",
             {{{"node_id", "de"},
               {"name", "Германия"},
               {"address", "198.51.100.7"},
               {"server_name", "node.test.velor.example"},
               {"channels",
                {{{"id", "main"},
                  {"type", "hysteria2"},
                  {"transport", "salamander"},
                  {"port", 443},
                  {"obfs_password", "obfs"},
                  {"password", "personal"}}}}}}}};
}

// What the service answers for op profile after installing profileReply: the
// credential-free copy of its one channel.
inline Channel profileChannel() {
    Channel c;
    c.ID = "center-de-main";
    c.Name = "Германия";
    c.Type = "quic";
    c.Server = "198.51.100.7";
    c.Port = 443;
    c.SNI = "node.test.velor.example";
    c.Transport = "salamander";
    return c;
}

// The service as the user helper sees it through the command socket.
class FakeService {
public:
    struct APIAnswer {
        int status = 200;
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
    };
    using APIScript = std::function<Result<APIAnswer>(const CenterAPICall&)>;

    std::mutex mu;
    bool running = false;
    bool centerRouting = true;
    std::string credential;
    bool credentialStored = true;
    std::string refuseWrite;  // the error credential_write answers; empty: it stores
    std::string refuseProfile;  // the error profile answers; empty: it installs
    std::function<void()> duringProfile;  // run (without the lock) before profile answers; may block
    std::vector<Channel> profileChannels = {profileChannel()};  // {}: a profile without servers
    int64_t profileActive = 0;
    std::map<std::string, APIScript> api;  // "GET /v1/profile" -> answer
    std::vector<Command> seen;             // every command but status
    // Run (without the lock) after the first status that follows a center_api
    // command, once its reply is made; then cleared.
    std::function<void()> afterNextStatusAfterAPI;
    bool apiSinceStatus = false;

    Result<Reply> handle(const Command& c) {
        std::unique_lock lk(mu);
        Reply r;
        r.OK = true;
        r.Version = kProtocolVersion;
        r.PersistentCenterRoute = true;
        r.CenterRouting = centerRouting;
        r.Running = running;
        if (c.Op == "status") {
            if (!apiSinceStatus || !afterNextStatusAfterAPI) return r;
            apiSinceStatus = false;
            auto then = std::move(afterNextStatusAfterAPI);
            afterNextStatusAfterAPI = nullptr;
            lk.unlock();
            then();
            return r;
        }
        seen.push_back(c);
        if (c.Op == "center_api") apiSinceStatus = true;
        if (c.Op == "credential_read") {
            r.Token = credential;
            r.TokenStored = credentialStored;
        } else if (c.Op == "credential_write") {
            if (!refuseWrite.empty()) return fail(refuseWrite);
            credential = c.Token;
            credentialStored = true;
        } else if (c.Op == "stop") {
            running = false;
            r.Running = false;
        } else if (c.Op == "profile") {
            if (duringProfile) {
                auto during = duringProfile;
                lk.unlock();
                during();
                lk.lock();
            }
            if (!refuseProfile.empty()) return fail(refuseProfile);
            r.Channels = profileChannels;
            r.Active = profileActive;
        } else if (c.Op == "center_api") {
            if (c.Token != credential) return fail("вход изменился");
            std::string key = c.API->Method + " " + c.API->Path;
            auto it = api.find(key);
            if (it == api.end()) return fail("no script for " + key);
            APIScript script = it->second;
            lk.unlock();  // a script may block
            auto answer = script(*c.API);
            if (!answer) return answer.error();
            r.API = CenterAPIReply{answer->data, answer->status};
        }
        return r;
    }

    // The commands with op, in order.
    std::vector<Command> sent(const std::string& op) {
        std::lock_guard lk(mu);
        std::vector<Command> out;
        for (const auto& c : seen)
            if (c.Op == op) out.push_back(c);
        return out;
    }
    size_t apiCalls(const std::string& method, const std::string& path) {
        size_t n = 0;
        for (const auto& c : sent("center_api"))
            if (c.API->Method == method && c.API->Path == path) ++n;
        return n;
    }
    void script(const std::string& key, APIScript s) {
        std::lock_guard lk(mu);
        api[key] = std::move(s);
    }
    void answer(const std::string& key, int status, nlohmann::ordered_json data) {
        script(key, [status, data](const CenterAPICall&) -> Result<APIAnswer> { return APIAnswer{status, data}; });
    }
};

class UserAccountTest : public BootstrapTest {
protected:
    void SetUp() override {
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "helper");
        app.daemonRPC = [this](const Command& c) { return service.handle(c); };
        app.onTunnelStopped = [this] { centerTunnelStopped(app); };
        service.credential = kAccountToken;
        service.answer("GET /v1/profile", 200, profileReply(caPEM));
        writeBootstrapEnvelope(dir / "bootstrap.json", makeBootstrap(good()));
    }
    void TearDown() override { app.account.reset(); }

    // The record as start-up builds it (the refresh loop not started).
    CenterAccount& build() {
        buildCenterAccount(app);
        return *app.account;
    }

    nlohmann::json status() { return app.account->statusJSON(); }

    // One request through the account routes.
    http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        if (!routerReady) {
            registerAccountRoutes(app, router);
            routerReady = true;
        }
        http::Request r;
        r.method = method;
        r.target = target;
        size_t q = target.find('?');
        r.path = *http::percentDecode(target.substr(0, q), false);
        if (q != std::string::npos) r.query = http::parseQuery(target.substr(q + 1));
        r.headers = std::move(headers);
        r.body = body;
        return router.dispatch(r);
    }

    TempDir dir;
    UserApp app;
    FakeService service;
    http::Router router;
    bool routerReady = false;
};

}  // namespace velor::test
