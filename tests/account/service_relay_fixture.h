// A system service in a simulated root with user 501 at the console and a
// signed trial list, for the tests of the ops that hold the device credential,
// relay provider calls and install the profile. No engine lies at the service's
// engine path, so a call that passes every check ends at the session's opening
// ("выбранная нода недоступна; повторите позже") without any network.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/private_file.h"
#include "common/token_binding.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_relay.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"
#include "tests/support/service_harness.h"

namespace velor::test {

inline constexpr uid_t kConsoleUser = 501;
inline const std::string kDeviceToken = "device-token-501";
inline const std::string kNodeUnavailable = "выбранная нода недоступна; повторите позже";

class RelayService : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs commands as other users";
        ASSERT_TRUE(svc.running()) << svc.stderrText();
        svc.setConsoleOwner(kConsoleUser);
    }

    std::string credentials() const { return svc.stateDir() + "/credentials"; }
    std::string tokenPath(uid_t uid = kConsoleUser) const { return credentials() + "/" + std::to_string(uid) + ".token"; }
    std::string routePath(uid_t uid = kConsoleUser) const {
        return credentials() + "/" + std::to_string(uid) + ".center-route";
    }
    bool exists(const std::string& path) const {
        return std::filesystem::exists(std::filesystem::symlink_status(path));
    }

    // A private file of the service as its own writers leave it: root's, 0600.
    void storePrivate(const std::string& path, const std::string& data) const {
        std::filesystem::create_directories(credentials());
        ::chmod(credentials().c_str(), 0700);
        ASSERT_TRUE(writePrivateAtomic(path, data));
    }
    void storeToken(const std::string& token = kDeviceToken) const { storePrivate(tokenPath(), token); }
    void storeRoute(const centerRouteCache& c) const { storePrivate(routePath(), *encodeCenterRoute(c)); }
    void storeList(const TestBootstrap& b) const {
        storePrivate(svc.stateDir() + "/bootstrap.json", bootstrapEnvelope(makeBootstrap(b)));
    }

    // A one-node trial list that verifies now.
    TestBootstrap trial(int64_t serial = 1) const {
        TestBootstrap b;
        b.serial = serial;
        b.channelCA = ca.certPEM();
        return b;
    }
    static nlohmann::json envelope(const TestBootstrap& b) { return nlohmann::json::parse(bootstrapEnvelope(makeBootstrap(b))); }

    // The list's node channel as a current cache of the console user names it.
    centerRouteCache current(const TestBootstrap& b) const {
        auto list = decodeBootstrap(b.body());
        centerRouteCache c;
        c.Owner = kConsoleUser;
        c.Binding = updateTokenBinding(kDeviceToken);
        c.Serial = b.serial;
        c.SavedAt = unixSeconds(std::chrono::system_clock::now());
        c.Channel = list->Nodes.at(0).channel(b.channelCA);
        return c;
    }
    centerRouteCache pending() const {
        centerRouteCache c = current(trial());
        c.Serial = 0;
        c.Pending = true;
        c.Channel = Channel{};
        return c;
    }

    nlohmann::json apiCommand(const std::string& method, const std::string& path, const TestBootstrap& b) const {
        return nlohmann::json{{"op", "center_api"},
                              {"index", 0},
                              {"token", kDeviceToken},
                              {"bootstrap", envelope(b)},
                              {"api", {{"method", method}, {"path", path}}}};
    }
    // The reply's error, or "ok" when it succeeded; "no reply" when the service said nothing.
    static std::string outcome(const Exchange& ex) {
        if (!ex.replied) return "no reply";
        if (ex.reply.value("ok", false)) return "ok";
        return ex.reply.value("error", std::string("<no error text>"));
    }

    ServiceHarness svc;
    TestCA ca;
};

}  // namespace velor::test
