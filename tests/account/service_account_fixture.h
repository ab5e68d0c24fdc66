// What the tests of the service's account files share: a service record over a
// temporary state folder, user 501 at the simulated console, the manual clock
// and channel CA of the bootstrap tests, and short-cuts to the credentials
// folder's files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/private_file.h"
#include "common/token_binding.h"
#include "helper/account/bootstrap.h"
#include "helper/account/center_relay.h"
#include "helper/app.h"
#include "helper/journal.h"
#include "tests/account/bootstrap_fixture.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor::test {

inline constexpr uint32_t kUser = 501;
inline constexpr const char* kToken = "device-token-501";

class ServiceAccountTest : public BootstrapTest {
protected:
    void SetUp() override {
        processSimRoot().setConsole(kUser);
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "daemon");
    }
    void TearDown() override { processSimRoot().setConsole(0); }

    std::string credentials() const { return dir / "credentials"; }
    std::string tokenPath(uint32_t uid = kUser) const { return credentials() + "/" + std::to_string(uid) + ".token"; }
    std::string routePath(uint32_t uid = kUser) const {
        return credentials() + "/" + std::to_string(uid) + ".center-route";
    }
    bool routeExists(uint32_t uid = kUser) const { return std::filesystem::exists(routePath(uid)); }

    // A private file of the service, as its own writers leave it.
    void storePrivate(const std::string& path, const std::string& data) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ::chmod(credentials().c_str(), 0700);
        ASSERT_TRUE(writePrivateAtomic(path, data));
    }
    void storeToken(const std::string& token, uint32_t uid = kUser) const { storePrivate(tokenPath(uid), token); }
    // The service's bootstrap.json.
    void storeList(const TestBootstrap& b) const {
        storePrivate(dir / "bootstrap.json", bootstrapEnvelope(makeBootstrap(b)));
    }

    bootstrap list(const TestBootstrap& b) const { return *decodeBootstrap(b.body()); }
    bootstrap list() const { return list(good()); }

    // A current cache of kUser for kToken under good(), naming channel().
    centerRouteCache current() const {
        centerRouteCache c;
        c.Owner = kUser;
        c.Binding = updateTokenBinding(kToken);
        c.Serial = good().serial;
        c.SavedAt = kNow;
        c.Channel = channel();
        return c;
    }
    centerRouteCache pending() const {
        centerRouteCache c;
        c.Owner = kUser;
        c.Binding = updateTokenBinding(kToken);
        c.SavedAt = kNow;
        c.Pending = true;
        return c;
    }
    void storeRoute(const centerRouteCache& c) const { storePrivate(routePath(c.Owner), *encodeCenterRoute(c)); }

    TempDir dir;
    ServiceApp app;
};

}  // namespace velor::test
