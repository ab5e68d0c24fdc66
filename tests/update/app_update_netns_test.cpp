// The application updates itself, through whole processes in a network
// namespace of the test's own: the system service with its engine in
// test-relay mode, the fake provider and the update origin behind test nodes,
// and the test build of the application (velor-test, build 12) run as the
// user from a bundle in the user's home, which starts its own user helper.
// The origin serves a second bundle, build 13 with the next build's user
// helper, as full.zip signed with the test key. The application's update
// framework reads the feed, downloads and checks the archive, replaces the
// bundle and relaunches the application once the old one and its user helper
// have ended; the connection lives on across the change.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/base64.h"
#include "tests/support/app_bundle.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/provider_network.h"
#include "tests/support/release_maker.h"
#include "tests/support/service_harness.h"
#include "tests/support/update_origin.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 501;

void chownTree(const fs::path& root) {
    if (::lchown(root.c_str(), kUser, 20) != 0) throw std::runtime_error("chown " + root.string());
    if (!fs::is_directory(fs::symlink_status(root))) return;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (::lchown(e.path().c_str(), kUser, 20) != 0) throw std::runtime_error("chown " + e.path().string());
}

// The children of app that run its bundle's user helper.
std::vector<pid_t> userHelpersOf(pid_t app) { return test::childrenNamed(app, "helper"); }

// Ends every copy of exe still running (a relaunched one is not the test's child).
struct EndCopies {
    fs::path exe;
    ~EndCopies() {
        for (pid_t p : test::processesRunning(exe)) ::kill(p, SIGTERM);
        test::within(std::chrono::milliseconds(20000), [&] { return test::processesRunning(exe).empty(); });
        for (pid_t p : test::processesRunning(exe)) ::kill(p, SIGKILL);
    }
};

enum class Trigger { user, automatic, badSignature };

void updateTheApplication(Trigger trigger) {
    test::TrustedUpdateOrigin updates;
    test::ProviderNetworkOptions no;
    no.carried = {updates.carried()};
    test::ProviderNetwork net(no);
    ASSERT_TRUE(net.ready()) << net.nodeOutput();
    test::ServiceHarness svc(test::relayServiceOptions());
    ASSERT_TRUE(svc.running()) << svc.stderrText();

    // The application in the user's home: the executable, velor-relaunch and
    // the bundle of build 12, whose resources also carry the bundled list.
    const fs::path apps = svc.path("/Users/u501/Applications");
    const fs::path exe = apps / "velor";
    const fs::path bundle = apps / "velor.bundle";
    fs::create_directories(apps);
    fs::copy_file(test::binDir() + "/velor-test", exe);
    fs::copy_file(test::binDir() + "/velor-relaunch", apps / "velor-relaunch");
    const std::string channels = test::readFile(svc.defaultsPath());
    test::layAppBundle(bundle, 12, test::binDir() + "/helper-test", channels);
    test::UserHelperHarness::Options o;
    o.bundled = net.signedList(1);
    o.engine = (bundle / "Resources/netcore").string();
    test::UserHelperHarness user(svc, o);  // not started: the application starts its own
    chownTree(svc.path("/Users/u501"));

    // The next build's bundle, zipped; signed with the test key, or for the
    // bad case with a signature of other bytes.
    test::TempDir next;
    test::layAppBundle(next / "velor.bundle", 13, test::binDir() + "/helper-test-next", channels);
    std::ofstream(next / "velor.bundle/Resources/b.json") << test::readFile(bundle / "Resources/b.json");
    std::ofstream(next / "velor.bundle/Resources/b.sig") << test::readFile(bundle / "Resources/b.sig");
    test::ReleaseArchive archive = test::fullArchive(test::zipFolder(next / "velor.bundle", next / "full.zip"));
    if (trigger == Trigger::badSignature) archive.signature = base64Encode(test::testUpdateSign(archive.bytes + "x"));
    test::Release release = test::sampleRelease();
    release.archives = {archive};
    updates.origin().put(archive.cdnPath(), archive.bytes);

    auto env = svc.environment();
    env.push_back("TMPDIR=" + user.tmpDir());
    env.push_back("SSL_CERT_FILE=" + updates.caFile());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("VELOR_TEST_UPDATE_ANSWER=install");
    const std::string appOut = svc.workDir() + "/app.txt";
    EndCopies endCopies{exe};
    pid_t app = test::spawnProcess({exe.string()}, env, appOut, appOut, kUser);
    ASSERT_GT(app, 0);
    auto why = [&] {
        return "== application\n" + test::readFile(appOut) + "\n" + user.journals() + "\n" + net.nodeOutput();
    };
    ASSERT_TRUE(test::within(60s, [&] { return user.get("/status").status == 200; })) << why();
    const std::vector<pid_t> oldHelpers = userHelpersOf(app);
    ASSERT_EQ(oldHelpers.size(), 1u) << why();

    // Signed in (which applies the profile), connected on its first channel.
    auto asked = user.post("/account/auth/request", {{"email", "new@example.com"}});
    ASSERT_EQ(asked.status, 200) << asked.raw << why();
    auto challenge = asked.json().value("challenge_id", "");
    auto verified = user.post("/account/auth/verify", {{"challenge_id", challenge},
                                                       {"code", net.api.codeFor(challenge)},
                                                       {"name", "Mac"},
                                                       {"platform", "macOS"}});
    ASSERT_EQ(verified.status, 200) << verified.raw << why();
    ASSERT_FALSE(verified.json().contains("profile_pending")) << verified.raw << why();
    if (trigger == Trigger::automatic) {
        auto pref = user.post("/updates/preferences", {{"auto_update", true}});
        ASSERT_EQ(pref.status, 200) << pref.raw;
    }
    auto connected = user.request("POST", "/connect");
    ASSERT_EQ(connected.status, 200) << connected.raw << why();
    auto before = user.status();
    ASSERT_TRUE(before.value("running", false)) << before.dump();
    const int64_t active = before.value("active", int64_t{-1});

    // The release appears: the provider's answer to the user helper's next
    // report names it, and the application learns of it from its user helper.
    net.api.setRelease(release);
    net.api.scriptPolicies({{{"schema", 1},
                             {"revision", "1"},
                             {"target_build", 13},
                             {"required", false},
                             {"version", release.version},
                             {"notice", ""},
                             {"paused", false},
                             {"configured", true}}});
    auto offered = [&] {
        auto s = user.get("/updates/status").json();
        return s.is_object() && s.value("target_build", int64_t{0}) == 13;
    };
    ASSERT_TRUE(test::within(120s, offered)) << user.get("/updates/status").body << why();
    if (trigger != Trigger::automatic) {
        // The background look the application takes on its own (automatic
        // updates off: information only) ends first; then the menu's check.
        ASSERT_TRUE(test::within(60s, [&] { return !user.get("/updates/status").json().value("due", true); }))
            << why();
        std::this_thread::sleep_for(3s);
        ASSERT_EQ(::kill(app, SIGUSR1), 0);
    }

    if (trigger == Trigger::badSignature) {
        auto refused = [&] {
            for (const auto& r : net.api.updateReports())
                if (r.value("phase", "") == "failed" && r.value("failure_code", "") == "signature") return true;
            return false;
        };
        EXPECT_TRUE(test::within(180s, refused)) << why();
        EXPECT_TRUE(test::processRuns(app)) << "a refused archive leaves the application running";
        EXPECT_EQ(test::readFile(bundle / "Info.json"), test::appBundleInfo(12)) << "never installed";
        EXPECT_EQ(test::processesRunning(exe), std::vector<pid_t>{app});
        auto s = user.status();
        EXPECT_TRUE(s.value("running", false)) << s.dump();
        test::stopProcess(app, SIGTERM, 20s);
        return;
    }

    // The old application and its user helper end; the bundle is the next build's.
    auto ended = test::waitExit(app, 240s);
    ASSERT_TRUE(ended) << "the application did not quit for the update\n" << why();
    EXPECT_EQ(*ended, 0);
    EXPECT_EQ(test::readFile(bundle / "Info.json"), test::appBundleInfo(13));
    EXPECT_TRUE(test::within(20s, [&] { return !test::processRuns(oldHelpers[0]); })) << "the old user helper runs";

    // The relaunched copy: a new process of the same executable, whose user
    // helper is the next build's and finds the channel still running. Had it
    // started before the old copy and its user helper ended, their locks
    // would have turned it and its helper away.
    std::vector<pid_t> copies;
    ASSERT_TRUE(test::within(60s, [&] {
        copies = test::processesRunning(exe);
        return copies.size() == 1;
    })) << why();
    pid_t relaunched = copies[0];
    EXPECT_NE(relaunched, app);
    std::vector<pid_t> helpers;
    ASSERT_TRUE(test::within(60s, [&] {
        helpers = userHelpersOf(relaunched);
        return helpers.size() == 1 && user.get("/status").status == 200;
    })) << why();
    EXPECT_EQ(test::executableOf(helpers[0]), bundle / "Resources/helper");
    EXPECT_EQ(test::readFile(bundle / "Resources/helper"),
              test::readFile(next / "velor.bundle/Resources/helper"))
        << "the next build's user helper";
    EXPECT_FALSE(fs::exists(user.stateDir() + "/update-intent.json")) << "consumed";
    EXPECT_TRUE(test::within(30s, [&] {
        auto s = user.status();
        return s.value("running", false) && s.value("active", int64_t{-1}) == active;
    })) << user.status().dump() << why();
    // The framework's phases reach the provider through the user helper's
    // reports. One report is in flight at a time and a phase posted meanwhile
    // waits for the next one, so the last phases may go with the old helper;
    // the download's are long reported by then.
    bool reportedPhase = false;
    for (const auto& r : net.api.updateReports()) {
        const std::string phase = r.value("phase", "");
        reportedPhase |= phase == "downloading" || phase == "ready" || phase == "installing";
    }
    EXPECT_TRUE(reportedPhase);
    EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
    ::kill(relaunched, SIGTERM);
    EXPECT_TRUE(test::within(20s, [&] { return !test::processRuns(relaunched); })) << why();
}

TEST(ApplicationUpdate, AUserCheckInstallsTheNextBuildAndKeepsTheConnection) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { updateTheApplication(Trigger::user); }, 290), 0);
}

TEST(ApplicationUpdate, ABackgroundCheckWithAutomaticUpdatesDoesTheSame) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { updateTheApplication(Trigger::automatic); }, 290), 0);
}

TEST(ApplicationUpdate, AnArchiveWhoseSignatureDoesNotMatchIsRefused) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] { updateTheApplication(Trigger::badSignature); }, 290), 0);
}

}  // namespace
}  // namespace velor
