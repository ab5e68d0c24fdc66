// The application's executable beside the real system service and user
// helper in a simulated root, on the offscreen platform: it starts its user
// helper from its bundle, polls it, shows the service's channels in its
// live menu and pictures, and on SIGTERM runs its quit sequence, which ends
// the user helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <QImage>

#include "app/client/helper_socket.h"
#include "app/client/status.h"
#include "tests/support/bundle_builder.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ended: no such process, or one left for its new parent to reap.
bool gone(pid_t pid) { return !processRuns(pid); }

TEST(LiveShell, ShowsTheServicesChannelsAndQuitsOnSIGTERM) {
    if (const char* p = std::getenv("QT_QPA_PLATFORM"); !p || std::string(p) != "offscreen")
        GTEST_SKIP() << "needs QT_QPA_PLATFORM=offscreen";
    ServiceHarness::Options o;
    o.start = false;
    ServiceHarness svc(o);
    TempDir work;
    // The service as a process of the test's own.
    fs::path engine = svc.path("/Library/PrivilegedHelperTools/Velor/netcore");
    if (!fs::exists(engine)) fs::create_symlink(binDir() + "/netcore", engine);
    svc.setConsoleOwner(501);
    pid_t service = spawnProcess(svc.serviceArgs(), svc.environment(), work / "service.out", work / "service.err");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(within(10s, [&] { return fs::exists(svc.socketPath()); })) << readFile(work / "service.err");

    // The application with a bundle of its own: the real (lab) user helper.
    TestBundleOptions b;
    b.helper = binDir() + "/helper-test";
    b.channelsJSON = sampleChannelsJSON();
    TestBundle bundle(b);
    std::string exe = work / "velor";
    fs::copy_file(binDir() + "/velor", exe);
    fs::create_directory_symlink(bundle.folder(), exe + ".bundle");
    fs::copy_file(binDir() + "/velor.bundle/Resources/menubar.svg", bundle.resource("menubar.svg"));

    auto env = svc.environment();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    std::string pictures = work / "pictures";
    pid_t app = spawnProcess({exe, "--pictures", pictures}, env, work / "app.out", work / "app.err");
    ASSERT_GT(app, 0);
    std::string menu;
    ASSERT_TRUE(within(60s, [&] {
        menu = readFile(pictures + "/status-menu.txt");
        return !menu.empty();
    })) << readFile(work / "app.err");
    // The status came from the real user helper: not running, and its
    // channels listed exactly when it lets the user pick one.
    EXPECT_NE(menu.find("Отключено\n"), std::string::npos) << menu;
    EXPECT_NE(menu.find("Подключить\n"), std::string::npos) << menu;
    auto reply = app::HelperSocket::roundTripAt(svc.path("/var/root/Library/Application Support/Velor/control.sock"),
                                                {"GET", "/status", 5});
    ASSERT_TRUE(reply && reply->status == 200);
    auto status = app::decodeStatus(reply->body);
    ASSERT_TRUE(status) << reply->body;
    ASSERT_FALSE(status->channels.empty());
    for (const auto& name : status->channels)
        EXPECT_EQ(menu.find(name + "\n") != std::string::npos, status->allow_server_selection.value_or(false))
            << name << " in " << menu;
    for (const char* png : {"main-window.png", "status-menu.png", "status-glyph.png"}) {
        QImage img(QString::fromStdString(pictures + "/" + png));
        EXPECT_FALSE(img.isNull()) << png;
    }
    // The bundle links the build's helper-test as its helper.
    std::vector<pid_t> helpers = childrenNamed(app, "helper-test");
    ASSERT_EQ(helpers.size(), 1) << readFile(work / "app.err");

    ASSERT_EQ(::kill(app, SIGTERM), 0);
    auto exit = waitExit(app, 20s);
    ASSERT_TRUE(exit) << "the application did not quit: " << readFile(work / "app.err");
    EXPECT_EQ(*exit, 0);
    EXPECT_NE(readFile(work / "app.err").find("Велор завершён"), std::string::npos) << readFile(work / "app.err");
    EXPECT_TRUE(within(20s, [&] { return gone(helpers[0]); })) << "the user helper still runs";
    stopProcess(service, SIGTERM);
}

}  // namespace
}  // namespace velor::test
