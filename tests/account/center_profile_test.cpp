// Installing the provider profile in the service, on sessions without an engine:
// the profile the service reads itself, the checks before and after that read,
// what an installation leaves behind and what a failure at each stage does not.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper/account/center_profile.h"
#include "helper/owner.h"
#include "tests/account/relay_session_fixture.h"

namespace velor {
namespace {

using test::kNow;
using test::kToken;
using test::kUser;
using test::RelayCall;

// Each test prepares a stored route, a provider reply and sometimes a stored list, then runs
// installCenterProfile through install() and inspects both the app's memory and the files on disk.
// The command supplies only a token and a signed list; the channels must come from the reply the
// transport gives. Sessions opened on the way are recorded in opened, which shows the node chosen
// for the read, or that no read was begun.
class ProfileInstall : public RelayCall {
protected:
    // The base set-up runs first because the route helpers and the transport are inherited from
    // it. The pending route makes the trial node the starting point unless a test stores another
    // route.
    void SetUp() override {
        RelayCall::SetUp();
        storeRoute(pending());
        transport->body = profileJSON({{"de-1", "198.51.100.20"}, {"nl-1", "198.51.100.30"}});
    }
    // The signed list is embedded as parsed JSON, not as a string. The command holds no channels,
    // so those found after an installation can only have come from the read.
    Command profileCommand(const test::TestBootstrap& b) const {
        Command c;
        c.Op = "profile";
        c.Token = kToken;
        c.Bootstrap = nlohmann::ordered_json::parse(test::bootstrapEnvelope(test::makeBootstrap(b)));
        return c;
    }
    Command profileCommand() const { return profileCommand(good()); }
    // The peer is the user id the command is taken to come from; 0 stands for root.
    Result<std::vector<Channel>> install(const Command& c, uint32_t peer = kUser) {
        return installCenterProfile(app, callContext{}, peer, opener(), c);
    }
    std::string listPath() const { return dir / "bootstrap.json"; }

    // Nothing of an installation is in place.
    void expectNothingInstalled() {
        // The binding exists both in memory and in the owner file, so both are checked. The stored
        // list is left out because some callers put one there themselves.
        EXPECT_FALSE(app.ownerSet);
        EXPECT_FALSE(std::filesystem::exists(daemonOwnerPath(app)));
        EXPECT_FALSE(app.centerProfileReady);
        EXPECT_TRUE(app.channels()->empty());
    }

    // The order follows the nodes in the SetUp reply, and app.active is an index into it, so the
    // two must be changed together.
    const std::vector<Channel> profileChannels = {profileChannel("de-1", "198.51.100.20"),
                                                  profileChannel("nl-1", "198.51.100.30")};
};

TEST_F(ProfileInstall, InstallsWhatTheServiceReadItself) {
    auto installed = install(profileCommand());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, profileChannels);
    EXPECT_EQ(*app.channels(), profileChannels);
    EXPECT_TRUE(app.centerProfileReady);
    EXPECT_EQ(app.active, 0);
    EXPECT_TRUE(app.ownerSet);
    EXPECT_EQ(app.ownerUID, kUser);
    EXPECT_EQ(test::readFile(daemonOwnerPath(app)), "{\"uid\":501}");
    // The list is stored as the command brought it, privately.
    EXPECT_EQ(*readDaemonBootstrap(app), *decodeSignedBootstrap(*profileCommand().Bootstrap));
    // Read through the trial node; the cache now names the active channel.
    ASSERT_EQ(opened.size(), 1u);
    // With the route still pending there is no current channel to read through, so the one session
    // goes to the trial channel of the list.
    EXPECT_EQ(opened[0], *trialCenterChannel(list()));
    EXPECT_EQ(transport->seen.at(0).target, "/v1/profile");
    auto cache = storedRoute();
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_FALSE(cache->Pending);
    EXPECT_EQ(cache->Channel, profileChannels[0]);
}

// The active index is the position of the cached channel in the profile just read: nl-1 is second,
// so 1 is expected. A 0 here would mean that installing had dropped the current node for the first
// one.
TEST_F(ProfileInstall, TheActiveIndexFollowsTheCache) {
    storeRoute(currentOn(profileChannels[1]));
    auto installed = install(profileCommand());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(app.active, 1);
    EXPECT_EQ(opened.at(0), profileChannels[1]) << "read through the current node";
    EXPECT_EQ(storedRoute()->Channel, profileChannels[1]);
}

// The order matters: the first installation binds 501, and only then does the console move to 502,
// so the second one meets an owner who is not the console user.
TEST_F(ProfileInstall, RootInstallsForTheBoundOwnerOrTheConsoleUser) {
    ASSERT_TRUE(install(profileCommand(), 0));
    EXPECT_EQ(app.ownerUID, kUser) << "the console user, nobody being bound";

    // Another user at the console: root's read is that user's, the binding stays the owner's.
    test::processSimRoot().setConsole(502);
    // User 502 needs a token and a route of their own, with Owner set to match, for the read made
    // on their behalf.
    storeToken(kToken, 502);
    centerRouteCache theirs = pending();
    theirs.Owner = 502;
    storeRoute(theirs);
    ASSERT_TRUE(install(profileCommand(), 0));
    EXPECT_EQ(app.ownerUID, kUser);
    EXPECT_EQ(test::readFile(daemonOwnerPath(app)), "{\"uid\":501}");
    EXPECT_EQ(storedRoute()->Channel, profileChannels[0]) << "the owner's route is saved";
}

TEST_F(ProfileInstall, RefusalsBeforeTheReadChangeNothingAndSendNothing) {
    struct Case {
        const char* name;
        std::function<void(Command&)> change;
        std::string error;
    };
    // The command carries serial 1 by default. It is too old only where a case stores the list
    // with serial 2; elsewhere no list is stored to compare it with.
    test::TestBootstrap older = good();
    older.serial = 1;
    test::TestBootstrap stored = good();
    stored.serial = 2;
    const std::vector<Case> cases = {
        {"an engine runs", [&](Command&) {
             std::lock_guard lk(app.mu);
             app.running = true;
         }, "отключите соединение перед применением профиля"},
        {"no bootstrap", [](Command& c) { c.Bootstrap.reset(); }, "неверный запрос профиля"},
        {"no token", [](Command& c) { c.Token.clear(); }, "неверный запрос профиля"},
        {"a line feed in the token", [](Command& c) { c.Token += "\n"; }, "неверный запрос профиля"},
        {"a carriage return in the token", [](Command& c) { c.Token = "a\rb"; }, "неверный запрос профиля"},
        {"a 513-byte token", [](Command& c) { c.Token = std::string(513, 't'); }, "неверный запрос профиля"},
        {"a list older than the stored one", [&](Command&) { storeList(stored); },
         "начальный список устарел или повреждён"},
        {"a stored list the service cannot read", [&](Command&) {
             // The stored list is newer as well, yet the error names its permissions: a list that
             // cannot be read is reported as such and is not treated as absent.
             storeList(stored);
             ::chmod(listPath().c_str(), 0644);
         }, "неверные права подписанного списка помощника"},
        {"a list that does not verify", [&](Command& c) {
             auto f = test::makeBootstrap(good());
             // Flipping one bit keeps the signature's length, so the refusal comes from
             // verification and not from a malformed envelope.
             f.signature[0] ^= 1;
             c.Bootstrap = nlohmann::ordered_json::parse(test::bootstrapEnvelope(f));
         }, "подпись начального списка не подтверждена"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A list left by the previous case would refuse the next one for the wrong reason, as
        // would a running flag still set. Removing a file that does not exist is not an error.
        std::filesystem::remove(listPath());
        {
            std::lock_guard lk(app.mu);
            app.running = false;
        }
        Command cmd = profileCommand(older);
        c.change(cmd);
        EXPECT_EQ(install(cmd).error().message, c.error);
        // The record is not cleared between cases, so this also covers the cases before it.
        EXPECT_TRUE(opened.empty()) << "nothing sent";
        expectNothingInstalled();
    }
}

TEST_F(ProfileInstall, RefusalsAfterTheReadInstallNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the provider refuses", [&] {
             transport->status = 403;
             transport->body = R"({"error":"unauthorized"})";
         }, "центр отказал в обновлении профиля"},
        {"an inactive subscription", [&] {
             transport->body = profileJSON({{"de-1", "198.51.100.20"}}, false);
         }, "у учётной записи нет действующего доступа"},
        {"no channels", [&] { transport->body = profileJSON({}); }, "в профиле нет текущей ноды"},
        {"the console user changed meanwhile", [&] {
             // The hook runs while the request is being carried, so the console user is still 501
             // when the installation starts and 502 when it is checked again.
             transport->during = [] { test::processSimRoot().setConsole(502); };
         }, "пользователь Mac сменился во время получения профиля"},
        {"another owner is bound", [&] {
             std::lock_guard lk(app.mu);
             app.ownerSet = true;
             app.ownerUID = 502;
         }, "помощник принадлежит другому пользователю Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every input a case may alter is put back before arrange() runs, so each case departs
        // from a working installation in one respect. Without clearing the hook, for example, the
        // console change would carry over into the owner case.
        test::processSimRoot().setConsole(kUser);
        storeRoute(pending());
        transport->status = 200;
        transport->body = profileJSON({{"de-1", "198.51.100.20"}});
        transport->during = nullptr;
        {
            std::lock_guard lk(app.mu);
            app.ownerSet = false;
            app.ownerUID = 0;
        }
        c.arrange();
        EXPECT_EQ(install(profileCommand()).error().message, c.error);
        // The shared check does not fit here, since the last case sets ownerSet itself; the owner
        // file shows instead that no binding was written.
        EXPECT_FALSE(std::filesystem::exists(listPath()));
        EXPECT_FALSE(std::filesystem::exists(daemonOwnerPath(app)));
        EXPECT_FALSE(app.centerProfileReady);
        EXPECT_TRUE(app.channels()->empty());
    }
}

TEST_F(ProfileInstall, ARouteThatCannotBeSavedLeavesTheListInstalledAndTheCacheRemoved) {
    // The credential becomes unreadable while the profile is read.
    transport->during = [&] { ::chmod(tokenPath().c_str(), 0644); };
    // An error does not always mean that nothing changed: saving the route is a late step, and the
    // channels are already in place when it fails.
    EXPECT_EQ(install(profileCommand()).error().message, "неверные права файла входа");
    EXPECT_TRUE(app.centerProfileReady);
    EXPECT_EQ(*app.channels(), profileChannels);
    // SetUp stored a pending cache, so its absence shows that it was removed and not left to
    // disagree with the new channels.
    EXPECT_FALSE(routeExists());
}

// A stored list whose CA has expired stops verifying; the installation, its
// only writer, must still be able to replace it with a list of its serial or newer.
TEST_F(ProfileInstall, AStoredListPastItsCAIsReplacedByAValidOne) {
    // The window runs from ten days to one day before kNow, so the certificate was once valid and
    // has since expired.
    test::TestCA old(test::CertWindow{kNow - 10 * 86400, kNow - 86400});
    test::TestBootstrap expired = good();
    expired.serial = 4;
    expired.channelCA = old.certPEM();
    test::TestBootstrap fresh = good();
    fresh.serial = 4;
    storeList(expired);
    storeRoute(pending());
    auto installed = install(profileCommand(fresh));
    ASSERT_TRUE(installed) << installed.error().message;
    // Both lists have serial 4, so only the body can tell that the fresh one replaced the expired
    // one.
    EXPECT_EQ(readDaemonBootstrap(app)->Body, test::makeBootstrap(fresh).body);
    EXPECT_EQ(lists, std::vector<int64_t>{4});

    // Expiry does not reset the serial: with the expired list at 4 stored again, a valid list at 3
    // is still refused.
    storeList(expired);
    test::TestBootstrap older = good();
    older.serial = 3;
    EXPECT_EQ(install(profileCommand(older)).error().message, "начальный список устарел или повреждён");
}

}  // namespace
}  // namespace velor
