// The migration preflight as the installation runs it: the new helper as root
// in the one-shot mode, against the running system service of a signed-in
// user and the fake provider behind test nodes, in a network namespace of the
// test's own. The staged engine (netcore in test-relay mode) reaches the
// provider through the signed list's trial node.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "tests/account/signed_in_run.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/provider_network.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMovingEmail = "moving@example.com";
const std::string kSaved = "preflight: текущий вход сохранён; helper не остановлен";

void preflightAgainstTheRunningService() {
    test::SignedInRun run;
    ASSERT_TRUE(run.signIn(kMovingEmail));
    test::ProviderNetwork& net = run.net;
    test::ServiceHarness& svc = run.svc;
    test::UserHelperHarness& user = run.user;
    auto why = [&] { return run.why(); };
    ASSERT_EQ(user.stop(), 0) << why();

    // What the old installation left: its helper, root's, 0755.
    const std::string installed = svc.path("/Library/PrivilegedHelperTools/Velor/helper");
    {
        std::ofstream f(installed, std::ios::trunc);
        f << "the previous build";
    }
    ::chmod(installed.c_str(), 0755);
    const std::string hash = sha256Hex("the previous build");
    // The staging folder as the install script makes it: root's, 0700.
    const std::string stage = svc.path("/Library/PrivilegedHelperTools/.Velor-stage.preflight");
    fs::create_directory(stage);
    ::chmod(stage.c_str(), 0700);
    test::writeBootstrapFiles(stage, net.signedList(1));
    fs::copy_file(test::binDir() + "/netcore", stage + "/netcore");
    ::chmod((stage + "/netcore").c_str(), 0755);

    const std::string cache = svc.stateDir() + "/credentials/501.center-route";
    auto cacheNow = [&] { return fs::exists(cache) ? test::readFile(cache) : std::string("<none>"); };
    auto preflight = [&](const std::string& channel) {
        std::vector<std::string> args = {"-prepare-current-center-route", stage, "-expected-console-uid", "501",
                                         "-expected-helper-sha256", hash};
        if (!channel.empty()) args.insert(args.end(), {"-migration-channel-id", channel});
        return svc.runHelper(args);
    };

    // Refusals: each one line and status 1, the cache as it was.
    struct row {
        const char* name;
        std::function<void()> arrange, undo;
        std::string channel;
        std::string want;
    } rows[] = {
        {"a staging folder of mode 0755", [&] { ::chmod(stage.c_str(), 0755); }, [&] { ::chmod(stage.c_str(), 0700); },
         "center-trial-main", "preflight: staging должен принадлежать root и иметь права 0700"},
        {"a channel that is not there", [] {}, [] {}, "center-nowhere-main",
         "preflight: начальная проверка владельца и выбранной ноды не пройдена"},
        {"a channel of another node than the signed one", [] {}, [] {}, "center-de-main",
         "preflight: текущая нода не совпадает с подписанным endpoint"},
        {"another helper installed", [&] { std::ofstream(installed, std::ios::app) << "!"; },
         [&] { std::ofstream(installed, std::ios::trunc) << "the previous build"; }, "center-trial-main",
         "preflight: начальная проверка владельца и выбранной ноды не пройдена"},
        {"an account list that differs from the staged one",
         [&] {
             const std::string path = user.stateDir() + "/bootstrap.json";
             std::ofstream(path) << test::bootstrapEnvelope(net.signedList(2));
             ::chown(path.c_str(), 501, 501);
             ::chmod(path.c_str(), 0600);
         },
         [&] { fs::remove(user.stateDir() + "/bootstrap.json"); }, "center-trial-main",
         "preflight: начальная проверка владельца и выбранной ноды не пройдена"},
    };
    for (const auto& r : rows) {
        const std::string before = cacheNow();
        r.arrange();
        auto res = preflight(r.channel);
        r.undo();
        EXPECT_EQ(res.status, 1) << r.name << "\n" << res.err;
        EXPECT_NE(res.err.find(r.want), std::string::npos) << r.name << "\n" << res.err;
        EXPECT_EQ(res.out.find(kSaved), std::string::npos) << r.name;
        EXPECT_EQ(cacheNow(), before) << r.name;
    }

    // The happy path: the cache names the trial node's personal channel, and the line is printed.
    auto res = preflight("center-trial-main");
    ASSERT_EQ(res.status, 0) << res.err << why();
    EXPECT_EQ(res.out, kSaved + "\n");
    auto written = nlohmann::json::parse(cacheNow(), nullptr, false);
    ASSERT_TRUE(written.is_object()) << cacheNow();
    EXPECT_EQ(written.value("owner", 0), 501);
    EXPECT_EQ(written.value("serial", 0), 1);
    EXPECT_FALSE(written.value("pending", false));
    EXPECT_EQ(written["channel"].value("id", ""), "center-trial-main");
    EXPECT_EQ(written["channel"].value("password", ""), net.options.personalPassword);
    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto profileReads = net.api.requestsTo("/v1/profile");
    ASSERT_FALSE(profileReads.empty());
    EXPECT_EQ(profileReads.back().node, "trial");
    EXPECT_TRUE(svc.running()) << "the old service keeps running";
    EXPECT_EQ(net.api.violations(), std::vector<std::string>{});
}

TEST(MigrationPreflightThroughNodes, AgainstTheRunningServiceAndTheProvider) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns(preflightAgainstTheRunningService, 240), 0);
}

}  // namespace
}  // namespace velor
