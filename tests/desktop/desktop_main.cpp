// Starts the desktop (Xvfb, then openbox on it) and the one QApplication on
// it, in Russian as the application runs, runs the tests and ends both.
// Listing the tests starts nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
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

std::string& fault() {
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

// How long the desktop's programs have to come up: a second or two, but a
// busy machine has taken most of ten.
constexpr std::chrono::seconds kStartLimit{30};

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
        // No session manager: the desktop is the tests' alone.
        wm_ = spawnProcess({openbox, "--sm-disable"}, env, logs_ / "openbox.out", logs_ / "openbox.err");
        // The manager is up once it has named itself on the root window; one
        // that has ended will not.
        bool managing = false;
        if (wm_ > 0)
            within(kStartLimit, [&] {
                managing = xprop({"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id #") != std::string::npos;
                return managing || !processRuns(wm_);
            });
        if (!managing) {
            const bool ended = wm_ > 0 && !processRuns(wm_);
            fault() = "openbox did not start on display :" + std::to_string(display_) +
                      (ended ? " (it ended)" : " within " + std::to_string(kStartLimit.count()) + " s") + ": " +
                      readFile(logs_ / "openbox.err").substr(0, 4000);
        }
    }
    ~Desktop() {
        if (wm_ > 0) stopProcess(wm_, SIGTERM, std::chrono::seconds(5));
        if (server_ > 0) stopProcess(server_, SIGTERM, std::chrono::seconds(5));
    }

private:
    // Xvfb picks a free display itself and writes its number on its standard
    // output once it takes clients, so that a server another run starts at
    // the same time can never be taken for ours.
    bool startServer(const std::string& xvfb) {
        const std::string numberFile = logs_ / "xvfb.out";
        pid_t pid = spawnProcess({xvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                 ownEnvironment(), numberFile, logs_ / "xvfb.err");
        if (pid <= 0) {
            fault() = "Xvfb could not be started";
            return false;
        }
        // The number is there once its line is whole.
        std::optional<int> number;
        auto named = [&] {
            const std::string text = readFile(numberFile);
            static const std::regex line("([0-9]{1,5})\n");
            std::smatch m;
            if (std::regex_match(text, m, line)) number = std::stoi(m[1].str());
            return number.has_value();
        };
        within(kStartLimit, [&] { return named() || !processRuns(pid); });
        if (number && processRuns(pid)) {
            server_ = pid;
            display_ = *number;
            return true;
        }
        stopProcess(pid, SIGTERM, std::chrono::seconds(2));
        fault() = "Xvfb started no display of its own: " + readFile(logs_ / "xvfb.err").substr(0, 4000);
        return false;
    }

    TempDir logs_;
    pid_t server_ = -1, wm_ = -1;
    int display_ = 0;
};

}  // namespace

const std::string& desktopMissing() { return missing(); }
const std::string& desktopFault() { return fault(); }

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
    if (velor::test::desktopMissing().empty() && velor::test::desktopFault().empty()) {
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
