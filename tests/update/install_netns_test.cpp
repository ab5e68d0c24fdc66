// Replacing a service that does not route provider calls while signed in, end
// to end in a network namespace of the test's own: the user helper from a
// laid-out bundle answers POST /install, root's copy of the script runs the
// bundle's helper from the stage as the login-route preflight, which reaches
// the fake provider through the signed list's trial node and writes the
// service's route cache of the user, before the old service is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "buildinfo/settings.h"
#include "helper/update/install_script.h"
#include "sim/state.h"
#include "tests/account/signed_in_run.h"
#include "tests/support/install_harness.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kInstallUser = 501;
constexpr const char* kEmail = "upgrade@example.com";

nlohmann::json statusAt(const std::string& socket) {
    auto ex = test::exchangeAs(kInstallUser, socket, "{\"op\":\"status\"}\n", false, std::chrono::seconds(5));
    // An empty object while nothing answers yet, which the looks below can read.
    return ex.replied && ex.reply.is_object() ? ex.reply : nlohmann::json::object();
}

void replaceAnOldServiceSignedIn() {
    test::TempDir work;
    ::chmod(work.path().c_str(), 0755);
    test::Bundle bundle;
    // The user helper runs from a laid-out bundle, its signed list beside the engine.
    test::SignedInRun run([&](test::ServiceHarness& svc, test::UserHelperHarness::Options& o) {
        bundle = test::layOutBundle(work / "bundle", svc.root(), test::sampleChannelsJSON(), build::helperSigningTeam);
        o.executable = bundle.helper;
        o.engine = bundle.netcore;
    });
    ASSERT_TRUE(run.signIn(kEmail));
    test::ProviderNetwork& net = run.net;
    test::ServiceHarness& svc = run.svc;
    test::UserHelperHarness& user = run.user;
    const std::string root = svc.root();
    auto why = [&] { return run.why(); };

    // The old service: the same state, answering protocol "10" without center
    // routing, the trial node's personal channel selected.
    nlohmann::json old = statusAt(svc.socketPath());
    ASSERT_TRUE(old.contains("channels")) << old.dump();
    int selected = -1;
    for (size_t i = 0; i < old["channels"].size(); ++i)
        if (old["channels"][i].value("id", "") == "center-trial-main") selected = static_cast<int>(i);
    ASSERT_GE(selected, 0) << old.dump();
    old.erase("center_routing");
    old.erase("persistent_center_route");
    old["running"] = false;
    old["active"] = selected;
    ASSERT_EQ(svc.stop(), 0) << svc.stderrText();
    // Jobs outlive the test unless booted out, whichever way it ends.
    struct JobsBootedOut {
        std::string root;
        ~JobsBootedOut() { test::bootoutAll(root); }
    } jobs{root};
    test::installService(root, test::scriptedService(root, old.dump()));
    const std::string dir = root + "/Library/PrivilegedHelperTools/Velor";
    const std::string oldHelper = test::digestOf(dir + "/helper");
    const std::string oldPlist = test::readFile(helperPlistPath(root));
    auto oldAnswers = [&] {
        auto s = statusAt(svc.socketPath());
        return s.value("version", "") == "10" && !s.contains("center_routing");
    };
    ASSERT_TRUE(test::within(std::chrono::seconds(10), oldAnswers));
    const int oldPid = test::servicePid(root);
    ASSERT_GT(oldPid, 0);

    test::PromptBroker broker(root, {"NETCORE_TEST_RELAY=1"});
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(root, "approve");

    const std::string cache = svc.stateDir() + "/credentials/" + std::to_string(kInstallUser) + ".center-route";
    const std::string lock = root + kAccountUpgradeLock, tools = root + "/Library/PrivilegedHelperTools";
    auto cacheNow = [&] { return fs::exists(cache) ? test::readFile(cache) : std::string("<none>"); };
    auto profileReads = [&] { return net.api.requestsTo("/v1/profile").size(); };
    auto install = [&](const std::string& query) { return user.request("POST", "/install" + query, "", {}, std::chrono::seconds(180)); };
    // Nothing of the old installation was replaced, and the script left no lock.
    auto oldInPlace = [&](const std::string& name) {
        EXPECT_EQ(test::servicePid(root), oldPid) << name;
        EXPECT_EQ(test::digestOf(dir + "/helper"), oldHelper) << name;
        EXPECT_EQ(test::readFile(helperPlistPath(root)), oldPlist) << name;
        EXPECT_TRUE(oldAnswers()) << name;
        EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty()) << name;
    };

    // A failing preflight replaces nothing and leaves the cache as it was.
    {
        const std::string before = cacheNow();
        const size_t reads = profileReads();
        auto r = install("?migration_channel_id=center-nowhere-main");
        EXPECT_EQ(r.status, 403) << r.raw;
        EXPECT_EQ(r.body.rfind("установка помощника: ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find("preflight: начальная проверка владельца и выбранной ноды не пройдена"), std::string::npos)
            << r.body << why();
        EXPECT_EQ(profileReads(), reads) << "refused before the provider was asked";
        EXPECT_EQ(cacheNow(), before);
        EXPECT_FALSE(fs::exists(lock));
        oldInPlace("a failing preflight");
    }

    // Another upgrade holds the lock: this one stops there.
    {
        ASSERT_TRUE(fs::create_directory(lock));
        const std::string before = cacheNow();
        auto r = install("");
        EXPECT_EQ(r.status, 403) << r.raw;
        EXPECT_EQ(r.body.rfind("установка помощника: ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find(".Velor-account-upgrade.lock"), std::string::npos) << r.body;
        EXPECT_TRUE(fs::is_directory(lock)) << "the other upgrade's lock stays";
        EXPECT_EQ(cacheNow(), before);
        oldInPlace("the lock held");
        fs::remove(lock);
    }

    // The preflight runs and writes the cache; the new service's bootstrap then
    // fails: the cache is put back, or removed when there was none.
    for (bool hadCache : {true, false}) {
        const std::string name = hadCache ? "a later failure, a cache before" : "a later failure, no cache before";
        if (hadCache) {
            test::writeFile(cache, "{\"the\":\"previous route\"}");
            ::chmod(cache.c_str(), 0600);
        } else {
            fs::remove(cache);
        }
        const size_t reads = profileReads();
        auto st = sim::modifyState(root, [](sim::State& s) -> Status {
            s.ToolOverrides.push_back({"/bin/launchctl", {"bootstrap"}, 5, "", "Bootstrap failed: 5: Input/output error\n", 1});
            return {};
        });
        ASSERT_TRUE(st);
        auto r = install("");
        EXPECT_EQ(r.status, 403) << name << ": " << r.raw;
        EXPECT_NE(r.body.find("Bootstrap failed: 5: Input/output error"), std::string::npos) << name << ": " << r.body;
        EXPECT_GT(profileReads(), reads) << name << ": the preflight asked the provider" << why();
        EXPECT_EQ(cacheNow(), hadCache ? "{\"the\":\"previous route\"}" : "<none>") << name;
        EXPECT_FALSE(fs::exists(lock)) << name;
        // The old job runs again from the old folder and list.
        EXPECT_TRUE(test::within(std::chrono::seconds(10), oldAnswers)) << name;
        EXPECT_EQ(test::digestOf(dir + "/helper"), oldHelper) << name;
        EXPECT_EQ(test::readFile(helperPlistPath(root)), oldPlist) << name;
        EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty()) << name;
    }

    // Installed: the cache names the trial node's personal channel, with its
    // credentials, and the new service routes provider calls.
    auto r = install("");
    ASSERT_EQ(r.status, 200) << r.raw << why();
    EXPECT_EQ(r.body, "ok");
    auto written = nlohmann::json::parse(cacheNow(), nullptr, false);
    ASSERT_TRUE(written.is_object()) << cacheNow();
    EXPECT_EQ(written.value("owner", 0), static_cast<int>(kInstallUser));
    EXPECT_FALSE(written.contains("pending")) << "written only while a route awaits confirmation";
    EXPECT_EQ(written.value("serial", 0), 1);
    EXPECT_EQ(written["channel"].value("id", ""), "center-trial-main");
    EXPECT_EQ(written["channel"].value("password", ""), net.options.personalPassword);
    EXPECT_EQ(net.api.requestsTo("/v1/profile").back().node, "trial");
    EXPECT_EQ(test::digestOf(dir + "/helper"), test::digestOf(bundle.helper));
    EXPECT_EQ(statusAt(svc.socketPath()).value("center_routing", false), true);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(test::entriesStartingWith(tools, ".Velor-stage.").empty());
    EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
    user.stop();
}

TEST(InstallThroughNodes, ReplacingAnOldServiceKeepsTheLoginRoute) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(replaceAnOldServiceSignedIn, 300), 0);
}

}  // namespace
}  // namespace velor
