// Relayed calls in this process without an engine: the session opener hands out
// sessions whose client is a scripted transport, which records every request and
// the channel the session was opened through, and answers as the test says.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "helper/command.h"
#include "tests/account/service_account_fixture.h"

namespace velor::test {

class ScriptedTransport : public roundTripper {
public:
    int status = 200;
    std::string body = "{}";
    std::function<void()> during;  // runs while the call is under way
    std::function<Result<httpReply>(const httpRequest&)> answer;  // replaces status and body when set
    std::vector<httpRequest> seen;

    Result<httpReply> roundTrip(const callContext&, const httpRequest& req) override {
        seen.push_back(req);
        if (during) during();
        if (answer) return answer(req);
        httpReply r;
        r.status = status;
        r.body = body;
        return r;
    }
};

class RelayCall : public ServiceAccountTest {
protected:
    void SetUp() override {
        ServiceAccountTest::SetUp();
        storeToken(kToken);
    }

    // Opens sessions on transport, noting each channel; fails when refuse is set.
    centerSessionOpener opener() {
        return [this](const callContext&, const std::string& enginePath, const bootstrap& b,
                      const Channel& c) -> Result<centerSession> {
            opened.push_back(c);
            engines.push_back(enginePath);
            lists.push_back(b.Serial);
            if (refuse) return fail("канал центра: the engine did not start");
            centerSession s;
            s.client = transport;
            return s;
        };
    }

    Command call(const std::string& method, const std::string& path, const TestBootstrap& b) const {
        Command c;
        c.Op = "center_api";
        c.Token = kToken;
        c.Bootstrap = nlohmann::ordered_json::parse(bootstrapEnvelope(makeBootstrap(b)));
        c.API = CenterAPICall{method, path, std::nullopt, {}};
        return c;
    }
    Command call(const std::string& method, const std::string& path) const { return call(method, path, good()); }

    Result<CenterAPIReply> relay(const Command& c, uint32_t peer = kUser) {
        return daemonCenterAPI(app, callContext{}, peer, opener(), c);
    }

    // A profile reply with one channel per (node id, address), on the fixture's CA.
    std::string profileJSON(const std::vector<std::pair<std::string, std::string>>& nodes, bool active = true,
                            const std::string& certificate = "") const {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [id, address] : nodes) {
            list.push_back({{"node_id", id},
                            {"name", id},
                            {"address", address},
                            {"server_name", id + ".test"},
                            {"channels",
                             {{{"id", "main"},
                               {"type", "hysteria2"},
                               {"transport", "salamander"},
                               {"port", 443},
                               {"obfs_password", "obfs"},
                               {"password", "personal"}}}}});
        }
        nlohmann::ordered_json p = {{"device_id", "dev-1"},
                                    {"certificate", certificate.empty() ? caPEM : certificate},
                                    {"subscription", {{"active", active}, {"plan_name", "Месяц"}, {"ends_at", kNow + 86400}}},
                                    {"nodes", list}};
        return p.dump();
    }
    // The channel a profile of profileJSON gives for node id at address.
    Channel profileChannel(const std::string& id, const std::string& address) const {
        Channel c;
        c.ID = "center-" + id + "-main";
        c.Name = id;
        c.Type = "quic";
        c.Server = address;
        c.Port = 443;
        c.SNI = id + ".test";
        c.Password = "personal";
        c.ObfsPassword = "obfs";
        c.Certificate = caPEM;
        c.Transport = "salamander";
        return c;
    }
    centerRouteCache currentOn(const Channel& c) const {
        centerRouteCache cache = current();
        cache.Channel = c;
        return cache;
    }
    Result<centerRouteCache> storedRoute() { return readCenterRoute(app, kUser, kToken, list()); }

    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::vector<Channel> opened;
    std::vector<std::string> engines;
    std::vector<int64_t> lists;  // the serial of the list each session was opened under
    bool refuse = false;
};

}  // namespace velor::test
