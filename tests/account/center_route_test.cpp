// The route cache of the system service: its encoding and writes, the store
// after a selection, and the floor the stored server list sets for a new one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "helper/account/center_relay.h"
#include "helper/account/credential.h"
#include "tests/account/service_account_fixture.h"

namespace velor {
namespace {

using test::kNow;
using test::kToken;
using test::kUser;
using test::ServiceAccountTest;

// Checks what the system service keeps on disk for a user: the route cache, with its encoding,
// write, read and removal, and the signed server list beside it. saveSelectedCenterRoute joins the
// active channel, the stored login and the list's serial into one record, and removes the old
// record when one of them is unavailable. daemonMinimumSerial needs only the list and returns its
// serial. The app's owner, profile and active fields are shared state set under app.mu, and table
// loops clear stored files so cases stay independent.
TEST_F(ServiceAccountTest, RouteCacheEncodesInFieldOrder) {
    // A pending record has serial 0 and a blank channel. Its text holds only the channel's basic
    // keys, so credentials and certificate are left out when empty rather than written as "".
    EXPECT_EQ(*encodeCenterRoute(pending()),
              "{\"owner\":501,\"binding\":\"" + updateTokenBinding(kToken) + "\",\"serial\":0,\"saved_at\":" +
                  std::to_string(kNow) +
                  ",\"pending\":true,\"channel\":{\"id\":\"\",\"name\":\"\",\"type\":\"\",\"server\":\"\",\"port\":0,"
                  "\"sni\":\"\"}}");
    auto text = encodeCenterRoute(current());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("pending"), std::string::npos) << "omitted when false";
    auto back = decodeCenterRoute(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->Channel, channel()) << "credentials and certificate kept";
    EXPECT_EQ(back->Serial, 1);

    centerRouteCache broken = current();
    broken.Channel.Password = "\xff";
    EXPECT_FALSE(encodeCenterRoute(broken)) << "text that is not UTF-8 is refused, not replaced";
}

TEST_F(ServiceAccountTest, RouteWriteIsPrivateDurableAndLeavesNoTemporary) {
    ASSERT_TRUE(writeCenterRoute(app, current()));
    struct stat st{};
    ASSERT_EQ(::stat(routePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::readFile(routePath()), *encodeCenterRoute(current()));
    EXPECT_TRUE(readCenterRoute(app, kUser, kToken, list()));

    // The rename fails onto a folder: the old content stays and no temporary remains.
    std::filesystem::remove(routePath());
    std::filesystem::create_directories(routePath() + "/inside");
    EXPECT_FALSE(writeCenterRoute(app, current()));
    size_t entries = 0;
    // The iterator also lists dot files, so a leftover temporary would be seen; the one entry
    // expected is the folder made above.
    for (const auto& e : std::filesystem::directory_iterator(credentials())) {
        ++entries;
        EXPECT_NE(e.path().filename().string().rfind(".center-route-", 0), 0u) << e.path();
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(ServiceAccountTest, ClearingARoute) {
    EXPECT_TRUE(clearCenterRoute(app, kUser)) << "a missing file is no error";
    storeRoute(current());
    ASSERT_TRUE(clearCenterRoute(app, kUser));
    EXPECT_FALSE(routeExists());
    // The entry inside matters: a folder with content cannot be removed by unlink or rmdir, so
    // clearing has to report an error.
    std::filesystem::create_directories(routePath() + "/inside");
    EXPECT_FALSE(clearCenterRoute(app, kUser));
}

// Sets up two channels and makes index 1 active, so finding center-node-2 in the cache proves the
// index was used and not simply the first channel. The owner and profile flags are both set, since
// a save does nothing without them.
class SelectedRoute : public ServiceAccountTest {
protected:
    void SetUp() override {
        ServiceAccountTest::SetUp();
        Channel second = channel();
        second.ID = "center-node-2";
        second.Server = "198.51.100.8";
        app.setChannels({channel(), second});
        std::lock_guard lk(app.mu);
        app.ownerUID = kUser;
        app.ownerSet = true;
        app.centerProfileReady = true;
        app.active = 1;
    }
};

TEST_F(SelectedRoute, StoresTheActiveChannelForTheOwner) {
    storeToken(kToken);
    storeList(good());
    storeRoute(pending());
    ASSERT_TRUE(saveSelectedCenterRoute(app));
    auto cache = readCenterRoute(app, kUser, kToken, list());
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_FALSE(cache->Pending);
    EXPECT_EQ(cache->Channel, (*app.channels())[1]);
    EXPECT_EQ(cache->Serial, good().serial);
    EXPECT_EQ(cache->SavedAt, kNow);
}

// Each pass lacks one condition: with ready false there is an owner but no profile, with ready
// true a profile but no owner. A save then succeeds without touching the file, unlike a failure,
// which removes it.
TEST_F(SelectedRoute, DoesNothingWithoutAProfileOrAnOwner) {
    storeRoute(current());
    const std::string before = test::readFile(routePath());
    for (bool ready : {false, true}) {
        {
            std::lock_guard lk(app.mu);
            app.centerProfileReady = ready;
            app.ownerSet = !ready;
        }
        EXPECT_TRUE(saveSelectedCenterRoute(app)) << ready;
        EXPECT_EQ(test::readFile(routePath()), before) << ready;
    }
}

// The old cache is dropped on failure, so a route for an earlier selection does not stay in use
// after a save went wrong.
TEST_F(SelectedRoute, AnyFailureRemovesTheCache) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"active index past the list", [&] {
             storeToken(kToken);
             storeList(good());
             std::lock_guard lk(app.mu);
             app.active = 2;
         }, "текущая нода не выбрана"},
        {"no credential", [&] { storeList(good()); }, "нет сохранённого входа"},
        {"a stored sign-out", [&] {
             storeToken("");
             storeList(good());
         }, "нет сохранённого входа"},
        {"an unreadable credential", [&] {
             storeToken(kToken);
             ::chmod(tokenPath().c_str(), 0644);
             storeList(good());
         }, "неверные права файла входа"},
        {"no stored list", [&] { storeToken(kToken); },
         "open " + dir.path() + "/bootstrap.json: no such file or directory"},
        {"a list that no longer verifies", [&] {
             storeToken(kToken);
             storeList(good());
             // Nothing on disk changes; moving the clock 31 days is enough to make the stored list
             // fail its check.
             clock.advance(std::chrono::hours(24 * 31));
         }, "сертификат центра не действителен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(credentials());
        std::filesystem::remove(dir / "bootstrap.json");
        {
            std::lock_guard lk(app.mu);
            app.active = 1;
        }
        // Saved because a case may move the clock; without the reset below, cases after it would
        // run at the shifted time.
        const SysTime start = now();
        c.prepare();
        // Stored after prepare so that the file exists just before the call, and its absence
        // afterwards proves the removal.
        storeRoute(current());
        EXPECT_EQ(saveSelectedCenterRoute(app).error().message, c.error);
        EXPECT_FALSE(routeExists());
        clock.setWall(start);
    }
}

// The floor needs a list whose file mode, signature and decoding hold, but not one that is still
// usable: an expired CA or an empty node list gives 7 all the same. No file gives 0, while a file
// that fails those checks is an error and does not count as 0.
TEST_F(ServiceAccountTest, StoredListSetsTheFloorForANewOne) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
        int64_t minimum;
    };
    test::TestBootstrap seven = good();
    seven.serial = 7;
    test::TestBootstrap expired = seven;
    expired.channelCA = ca.issueCertificate({kNow - 86400, kNow - 3600});
    test::TestBootstrap noNodes = seven;
    noNodes.nodes.clear();
    const std::string path = dir / "bootstrap.json";
    const std::vector<Case> cases = {
        {"no stored list", [] {}, "", 0},
        {"a list", [&] { storeList(seven); }, "", 7},
        // Its CA expired: no longer usable, still the floor, so a newer list can replace it.
        {"a list whose CA expired", [&] { storeList(expired); }, "", 7},
        {"a list the checks refuse", [&] { storeList(noNodes); }, "", 7},
        {"not an envelope", [&] { storePrivate(path, "[]"); }, "повреждён подписанный список помощника", 0},
        {"not signed by a built-in key", [&] {
             auto f = test::makeBootstrap(seven);
             // One flipped bit keeps the signature's length and leaves the envelope readable, so
             // only the verification can fail.
             f.signature[0] ^= 1;
             storePrivate(path, test::bootstrapEnvelope(f));
         }, "подпись начального списка не подтверждена", 0},
        {"a signed body that does not decode", [&] {
             // The signature is good here and the serial is the text "7", which is refused rather
             // than converted to 7.
             storePrivate(path, test::bootstrapEnvelope(test::signBootstrap("{\"serial\":\"7\"}")));
         }, "serial: expected an integer, got a string", 0},
        {"mode 0644", [&] {
             storeList(seven);
             ::chmod(path.c_str(), 0644);
         }, "неверные права подписанного списка помощника", 0},
        {"a link", [&] {
             storeList(seven);
             std::filesystem::rename(path, dir / "real.json");
             std::filesystem::create_symlink(dir / "real.json", path);
         }, "open " + path + ": too many levels of symbolic links", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        c.prepare();
        auto got = daemonMinimumSerial(app);
        if (test::expectOutcome(got, c.error, c.name)) {
            EXPECT_EQ(*got, c.minimum);
        }
    }
}

}  // namespace
}  // namespace velor
