// Owner binding and the console-owner watch, on a service record in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "helper/app.h"
#include "helper/owner.h"
#include "helper/service/daemon_owner.h"
#include "helper/tunnel/guard.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

// The owner rules are called directly on ServiceApp records, with no service process and no
// socket. bindDaemonOwner writes owner.json and loadDaemonOwner reads it back, while
// suspendConsoleProfile and invalidateConsoleProfile drop the installed profile but leave the
// binding. Each test gets a temporary directory, a journal and a guard; the directory is declared
// before the record, so it is removed only after the record is gone.
class ServiceOwner : public ::testing::Test {
protected:
    void SetUp() override {
        app.stateDir = dir.path();
        app.log = Journal::open(dir / "logs", "daemon");
        app.guard = std::make_shared<Guard>(app);
    }
    std::string journal() {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) all += test::readFile(e.path().string());
        return all;
    }
    void installProfile(uint32_t owner) {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on without a profile.
        ASSERT_TRUE(bindDaemonOwner(app, owner));
        Channel a, b;
        a.ID = "center-a";
        b.ID = "center-b";
        app.setChannels({a, b});
        std::lock_guard lk(app.mu);
        app.centerProfileReady = true;
        // Index 1 is valid because two channels were set, and being other than zero it differs
        // from the value a dropped profile leaves.
        app.active = 1;
    }

    test::TempDir dir;
    ServiceApp app;
};

TEST_F(ServiceOwner, BindingRules) {
    EXPECT_EQ(bindDaemonOwner(app, 0).error().message, "для профиля нужен пользователь Mac");
    EXPECT_FALSE(std::filesystem::exists(daemonOwnerPath(app)));
    ASSERT_TRUE(bindDaemonOwner(app, 501));
    ASSERT_TRUE(bindDaemonOwner(app, 501)) << "the same user again";
    EXPECT_EQ(bindDaemonOwner(app, 502).error().message, "помощник принадлежит другому пользователю Mac");
    // After the refusal of 502 the file must still name 501: a refused binding may not touch what
    // was saved.
    EXPECT_EQ(test::readFile(daemonOwnerPath(app)), "{\"uid\":501}");

    // A second record on the same directory plays the part of a restarted service; what it knows
    // of the owner can come only from the file.
    ServiceApp fresh;
    fresh.stateDir = dir.path();
    ASSERT_TRUE(loadDaemonOwner(fresh));
    EXPECT_TRUE(fresh.ownerSet);
    EXPECT_EQ(fresh.ownerUID, 501u);
}

TEST_F(ServiceOwner, FailedWriteBindsNobody) {
    std::filesystem::create_directory(daemonOwnerPath(app));  // a directory where the file should go
    EXPECT_FALSE(bindDaemonOwner(app, 501));
    // The record must not claim an owner that was never saved, or the binding would hold in memory
    // and vanish at the next start.
    EXPECT_FALSE(app.ownerSet);
}

TEST_F(ServiceOwner, MissingOwnerFileLeavesTheServiceUnbound) {
    // A missing file is a success without an owner, unlike a damaged one, which ends the start-up
    // of the service.
    ASSERT_TRUE(loadDaemonOwner(app));
    EXPECT_FALSE(app.ownerSet);
}

TEST_F(ServiceOwner, ConsoleWatchSuspendsTheProfileOnlyWhenTheOwnerLeaves) {
    struct Case {
        const char* what;
        bool profile;
        uid_t console;
        bool suspended;
    };
    // The owner is 501 throughout. User id 0 at the console counts as the owner having left. In
    // the last case another user is there as well, but with no profile ready nothing may change:
    // the channels stay, the active index stays 1 and no line is journalled.
    const std::vector<Case> cases = {
        {"owner still at the console", true, 501, false},
        {"another user at the console", true, 502, true},
        {"nobody at the console", true, 0, true},
        {"nothing installed", false, 502, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir d;
        ServiceApp a;
        a.stateDir = d.path();
        a.log = Journal::open(d / "logs", "daemon");
        ASSERT_TRUE(bindDaemonOwner(a, 501));
        Channel ch;
        ch.ID = "center-a";
        a.setChannels({ch, ch});
        {
            std::lock_guard lk(a.mu);
            a.centerProfileReady = c.profile;
            a.active = 1;
        }
        suspendConsoleProfile(a, c.console);
        std::string log;
        // Cases that journal nothing may have no log directory, and iterating over a missing one
        // would throw.
        if (std::filesystem::exists(d / "logs"))
            for (const auto& e : std::filesystem::directory_iterator(d / "logs")) log += test::readFile(e.path().string());
        EXPECT_EQ(a.channels()->empty(), c.suspended);
        EXPECT_EQ(a.centerProfileReady, c.profile && !c.suspended);
        EXPECT_EQ(a.active, c.suspended ? 0 : 1);
        EXPECT_EQ(log.find("профиль_приостановлен причина=\"смена пользователя macOS\" маршрут_сохранён=true") !=
                      std::string::npos,
                  c.suspended)
            << log;
        EXPECT_TRUE(a.ownerSet) << "the binding stays";
    }
}

TEST_F(ServiceOwner, InvalidatingDropsTheProfileAndSwitchesProtectionOff) {
    test::writeFile(dir / "protection.json", "{\"enabled\":true,\"active\":false,\"armed\":false}");
    // Restoring first makes the guard take up the enabled switch from the file; otherwise the
    // check that it is off would pass without anything having been switched.
    ASSERT_TRUE(app.guard->restore());
    installProfile(501);
    ASSERT_TRUE(invalidateConsoleProfile(app));
    EXPECT_TRUE(app.channels()->empty());
    EXPECT_FALSE(app.centerProfileReady);
    EXPECT_FALSE(app.guard->status().enabled);
    EXPECT_EQ(app.ownerUID, 501u);
}

}  // namespace
}  // namespace velor
