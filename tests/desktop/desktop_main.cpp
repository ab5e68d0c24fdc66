// Starts the desktop (Xvfb, then openbox on it) and the one QApplication on
// it, in Russian as the application runs, runs the tests and ends both.
// Listing the tests starts nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "app/model/language.h"
#include "tests/desktop/desktop.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::test {
namespace {

std::string& missing() {
    static std::string text;
    return text;
}

std::string programPath(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// The desktop's two processes, ended in reverse order.
class Desktop {
public:
    Desktop() {
        std::string xvfb = programPath("Xvfb"), openbox = programPath("openbox"), xp = programPath("xprop");
        if (xvfb.empty() || openbox.empty() || xp.empty()) {
            missing() = "needs Xvfb, openbox and xprop (packages xvfb, openbox, x11-utils; scripts/setup installs them)";
            return;
        }
        if (!startServer(xvfb)) return;
        ::setenv("DISPLAY", (":" + std::to_string(display_)).c_str(), 1);
        auto env = ownEnvironment();
        wm_ = spawnProcess({openbox}, env, logs_ / "openbox.out", logs_ / "openbox.err");
        // The manager is up once it has named itself on the root window.
        bool managing = wm_ > 0 && within(std::chrono::seconds(10), [] {
            return xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id #") != std::string::npos;
        });
        if (!managing) missing() = "openbox did not start on display :" + std::to_string(display_);
    }
    ~Desktop() {
        if (wm_ > 0) stopProcess(wm_, SIGTERM, std::chrono::seconds(5));
        if (server_ > 0) stopProcess(server_, SIGTERM, std::chrono::seconds(5));
    }

private:
    // The first display from :80 up that no server holds. A server another
    // run started there meanwhile holds the lock file with its own pid: ours
    // gives up and the next display is tried.
    bool startServer(const std::string& xvfb) {
        for (int n = 80; n < 200; ++n) {
            const std::string name = std::to_string(n), lock = "/tmp/.X" + name + "-lock";
            if (std::filesystem::exists("/tmp/.X11-unix/X" + name) || std::filesystem::exists(lock)) continue;
            pid_t pid = spawnProcess({xvfb, ":" + name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                     ownEnvironment(), logs_ / "xvfb.out", logs_ / "xvfb.err");
            if (pid <= 0) break;
            auto ours = [&] {
                std::ifstream in(lock);
                long holder = 0;
                return in >> holder && holder == pid && std::filesystem::exists("/tmp/.X11-unix/X" + name);
            };
            bool up = within(std::chrono::seconds(10), [&] { return ours() || !processRuns(pid); });
            if (up && processRuns(pid) && ours()) {
                server_ = pid;
                display_ = n;
                return true;
            }
            stopProcess(pid, SIGTERM, std::chrono::seconds(2));
        }
        missing() = "no display of its own could be started with Xvfb";
        return false;
    }

    TempDir logs_;
    pid_t server_ = -1, wm_ = -1;
    int display_ = 0;
};

}  // namespace

const std::string& desktopMissing() { return missing(); }

// Forked and executed rather than started by QProcess: under ThreadSanitizer
// Qt's start of a child (which shares the caller's memory until it executes
// the program) leaves the runtime blind to the calling thread's later locks.
std::optional<ToolRun> runTool(const char* name, const std::vector<std::string>& args) {
    std::string path = programPath(name);
    if (path.empty()) return std::nullopt;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    TempDir dir;
    pid_t pid = spawnProcess(argv, ownEnvironment(), dir / "out", dir / "err");
    if (pid <= 0) return std::nullopt;
    auto status = waitExit(pid, std::chrono::seconds(5));
    if (!status) {
        stopProcess(pid, SIGKILL, std::chrono::seconds(1));
        return std::nullopt;
    }
    ToolRun run{*status, {}};
    std::ifstream in(dir / "out", std::ios::binary);
    run.out.resize(1 << 16);
    in.read(run.out.data(), static_cast<std::streamsize>(run.out.size()));
    run.out.resize(static_cast<size_t>(in.gcount()));
    return run;
}

std::string xprop(const std::vector<std::string>& args) {
    auto run = runTool("xprop", args);
    return run ? run->out : std::string();
}

std::vector<unsigned long> windowList(const std::string& out) {
    std::vector<unsigned long> ids;
    size_t at = out.find('#');
    if (at == std::string::npos) return ids;
    static const std::regex hex("0x[0-9a-fA-F]+");
    std::string rest = out.substr(at);
    for (std::sregex_iterator it(rest.begin(), rest.end(), hex), end; it != end; ++it)
        ids.push_back(std::stoul(it->str(), nullptr, 16));
    return ids;
}

}  // namespace velor::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    velor::test::Desktop desktop;
    std::unique_ptr<QApplication> app;
    if (velor::test::desktopMissing().empty()) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // In the interface's language, as the application starts.
        velor::app::useRussianLocale();
        app = std::make_unique<QApplication>(argc, argv);
        velor::app::installRussianTranslations(*app);
    }
    int rc = RUN_ALL_TESTS();
    app.reset();
    return rc;
}
