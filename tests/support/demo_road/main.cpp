// The main job's road through whole processes, driven through the
// application's own windows: in a network namespace of its own, the fake
// provider behind two provider nodes, a far host behind them that echoes
// with the address of the node that carried it, a simulated Mac that never had
// Velor (no system service, the root's administrator prompt), and the test
// build of the application run as the console user 501 from a bundle in the
// user's home, on the X display named by VELOR_DEMO_DISPLAY (with a window
// manager and a status item host). The system service comes from the
// application's own installation: the main window's banner, the prompt, and
// the job the simulated launchctl starts from the installed property list, its
// engine in test-relay mode. The road clicks and types through xdotool as a
// person would and reads what the windows show from the test build's account
// of its screen; the pictures come from the display itself.
//
// Environment: VELOR_DEMO_DISPLAY (":N", required), VELOR_DEMO_PICTURES (the
// pictures' folder, required), VELOR_DEMO_STAY=1 (leave the application
// running after the road until it is quit).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildinfo/settings.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/health.h"
#include "tests/netcore/client.h"
#include "tests/support/install_harness.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/provider_network.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 501;
constexpr const char* kEmail = "anna@example.com";
constexpr const char* kAccountTitle = "Кабинет Велора";
constexpr const char* kMainTitlePattern = "^Велор$";
// The far host behind the nodes: the name the demo asks the engine for, and
// the port of this namespace where the nodes deliver it.
constexpr const char* kFarHost = "far.velor.example";
constexpr int kFarPort = 7000;
constexpr int kFarListen = 47000;
constexpr size_t kMaxEcho = 4 << 20;
// The system's engine entry (the service's channel file), whose user is the
// engine's local one and whose password the user helper's engine secret.
constexpr int kEnginePort = 24080;
constexpr const char* kEngineUser = "velor";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// --- what the windows show ---

struct Widget {
    json w;
    std::string window;
    bool has(const char* key) const { return w.contains(key); }
    std::string text() const { return w.value("text", ""); }
    bool flag(const char* key) const { return w.value(key, false); }
    int cx() const { return w["rect"][0].get<int>() + w["rect"][2].get<int>() / 2; }
    int cy() const { return w["rect"][1].get<int>() + w["rect"][3].get<int>() / 2; }
};

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Screen {
public:
    explicit Screen(json doc) : doc_(std::move(doc)) {}
    Screen() = default;

    // The first visible widget of that object name (or class name ending so), in any window.
    std::optional<Widget> named(const std::string& name) const {
        return first([&](const json& w) { return w.value("name", "") == name; });
    }
    std::optional<Widget> ofClass(const std::string& cls) const {
        return first([&](const json& w) { return endsWith(w.value("class", ""), cls); });
    }
    std::optional<Widget> withText(const std::string& text) const {
        return first([&](const json& w) { return w.value("text", "") == text; });
    }
    // The text of the named widget; empty when it is not on screen.
    std::string textOf(const std::string& name) const {
        auto w = named(name);
        return w ? w->text() : "";
    }
    std::optional<json> window(const std::function<bool(const json&)>& pred) const {
        for (const auto& win : windows())
            if (pred(win)) return win;
        return std::nullopt;
    }
    std::optional<Widget> statusItem() const {
        if (!doc_.contains("statusItem")) return std::nullopt;
        return Widget{doc_["statusItem"], ""};
    }
    const json& windows() const {
        static const json none = json::array();
        return doc_.contains("windows") ? doc_["windows"] : none;
    }
    // Every text on screen, window by window, for a failure's account.
    std::string summary() const {
        std::string out;
        for (const auto& win : windows()) {
            out += "  window «" + win.value("title", "") + "» (" + win.value("class", "") + ")\n";
            for (const auto& w : win["widgets"]) {
                std::string t = w.value("text", "");
                if (t.empty()) t = w.value("accessible", "");
                if (t.empty() && w.contains("on"))
                    t = std::string("power: ") + (w.value("on", false) ? "on" : "off") +
                        (w.value("verified", false) ? ", verified" : "") + (w.value("stalled", false) ? ", stalled" : "");
                if (!t.empty()) out += "    " + w.value("name", "") + ": " + t + "\n";
            }
        }
        return out.empty() ? "  (no window)\n" : out;
    }

private:
    std::optional<Widget> first(const std::function<bool(const json&)>& pred) const {
        for (const auto& win : windows())
            for (const auto& w : win["widgets"])
                if (pred(w)) return Widget{w, win.value("title", "")};
        return std::nullopt;
    }
    json doc_;
};

// --- the far host: echoes with the address of the node that carried it ---

void echoWithPeer(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char addr[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    // One line, bounded, then its echo.
    std::string line;
    char buf[65536];
    while (line.find('\n') == std::string::npos && line.size() < kMaxEcho) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        line.append(buf, static_cast<size_t>(n));
    }
    auto end = line.find('\n');
    if (end == std::string::npos) return;
    test::sendAll(fd, std::string(addr) + " " + line.substr(0, end + 1));
}

// One line through the engine's SOCKS5 entry, as the user's programs reach
// it, to the far host: the address of the node that carried it and the echo,
// or nothing.
std::optional<std::pair<std::string, std::string>> throughEngine(const std::string& secret, const std::string& line) {
    test::Fd fd = test::dialTcp("127.0.0.1", kEnginePort, 5000);
    if (!fd) return std::nullopt;
    if (test::socksConnect(fd.fd, kEngineUser, secret, kFarHost, kFarPort).reply != 0) return std::nullopt;
    if (!test::sendAll(fd.fd, line + "\n")) return std::nullopt;
    std::string got;
    char buf[65536];
    while (got.find('\n') == std::string::npos && got.size() < kMaxEcho) {
        ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    auto space = got.find(' ');
    if (space == std::string::npos || got.back() != '\n') return std::nullopt;
    return std::make_pair(got.substr(0, space), got.substr(space + 1, got.size() - space - 2));
}

// The TCP ports this namespace listens on, for a failure's account.
std::string listeningPorts() {
    std::ifstream in("/proc/net/tcp");
    std::string line, out;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state;
        f >> sl >> local >> remote >> state;
        if (state != "0A") continue;
        auto colon = local.find(':');
        if (colon != std::string::npos) out += " " + std::to_string(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return out;
}

// --- the road ---

class Road {
public:
    Road(std::string display, std::string pictures) : display_(std::move(display)), pictures_(std::move(pictures)) {}
    // Where the application keeps its account of the screen.
    void setScreenFile(std::string path) { screenFile_ = std::move(path); }

    Screen screen() const {
        std::ifstream in(screenFile_);
        json doc = json::parse(in, nullptr, false);
        return doc.is_discarded() ? Screen() : Screen(std::move(doc));
    }

    // Waits until pred holds on the screen (or limit passes); the last screen read.
    bool waitScreen(const std::function<bool(const Screen&)>& pred, std::chrono::milliseconds limit) {
        auto until = Clock::now() + limit;
        for (;;) {
            last_ = screen();
            if (pred(last_)) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    const Screen& last() const { return last_; }

    // The environment of X clients run as root: the display, and its cookie when it has one.
    std::vector<std::string> xEnvironment() const {
        std::vector<std::string> e = {"DISPLAY=" + display_};
        if (!env("XAUTHORITY").empty()) e.push_back("XAUTHORITY=" + env("XAUTHORITY"));
        return e;
    }

    bool x(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = test::spawnProcess(argv, xEnvironment(), "/dev/null", "/dev/null");
        auto rc = p > 0 ? test::waitExit(p, 20s) : std::nullopt;
        return rc && *rc == 0;
    }
    bool click(const Widget& w, int button = 1) {
        return x({"mousemove", "--sync", std::to_string(w.cx()), std::to_string(w.cy()), "sleep", "0.2", "click",
                  std::to_string(button)});
    }
    using Finder = std::function<std::optional<Widget>(const Screen&)>;
    using Effect = std::function<bool(const Screen&)>;

    // The widget once it stands still on screen (a window the manager is
    // still placing moves under the pointer), or nothing.
    std::optional<Widget> steady(const Finder& find) {
        std::optional<Widget> before;
        auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            auto now = find(screen());
            if (now && before && now->w["rect"] == before->w["rect"]) return now;
            before = now;
            std::this_thread::sleep_for(300ms);
        }
        return std::nullopt;
    }

    // Clicks the widget, and again (at most tries times) while its effect
    // does not show within each, as a person clicks again on a missed button.
    bool press(const Finder& find, const Effect& effect, std::chrono::milliseconds each, int tries = 3, int button = 1) {
        for (int i = 0; i < tries; ++i) {
            auto w = steady(find);
            if (!w || !click(*w, button)) return false;
            if (waitScreen(effect, each)) return true;
        }
        return false;
    }
    bool press(const std::string& name, const Effect& effect, std::chrono::milliseconds each, int tries = 3) {
        return press([name](const Screen& s) { return s.named(name); }, effect, each, tries);
    }
    // Puts the keyboard into an entry field by clicking it.
    bool focus(const std::string& name) {
        return press(name, [name](const Screen& s) { auto f = s.named(name); return f && f->flag("focus"); }, 5s);
    }

    bool type(const std::string& text) { return x({"type", "--delay", "30", "--", text}); }
    bool key(const std::string& name) { return x({"key", "--clearmodifiers", name}); }

    // A picture of the display, cut to the application's windows with a margin.
    bool picture(const std::string& name) {
        fs::create_directories(pictures_);
        std::vector<std::string> argv = {"/usr/bin/import", "-display", display_, "-window", "root"};
        Screen s = screen();
        int x0 = 1 << 20, y0 = 1 << 20, x1 = 0, y1 = 0;
        for (const auto& win : s.windows()) {
            const auto& r = win["rect"];
            x0 = std::min(x0, r[0].get<int>());
            y0 = std::min(y0, r[1].get<int>());
            x1 = std::max(x1, r[0].get<int>() + r[2].get<int>());
            y1 = std::max(y1, r[1].get<int>() + r[3].get<int>());
        }
        if (auto item = s.statusItem()) {
            const auto& r = item->w["rect"];
            x0 = std::min(x0, r[0].get<int>());
            y0 = std::min(y0, r[1].get<int>());
            x1 = std::max(x1, r[0].get<int>() + r[2].get<int>());
            y1 = std::max(y1, r[1].get<int>() + r[3].get<int>());
        }
        if (x1 > x0 && y1 > y0) {
            x0 = std::max(0, x0 - 40), y0 = std::max(0, y0 - 40);
            argv.insert(argv.end(), {"-crop", std::to_string(x1 - x0 + 80) + "x" + std::to_string(y1 - y0 + 80) + "+" +
                                                  std::to_string(x0) + "+" + std::to_string(y0),
                                     "+repage"});
        }
        argv.push_back(pictures_ + "/" + name);
        pid_t p = test::spawnProcess(argv, xEnvironment(), "/dev/null", "/dev/null");
        auto rc = p > 0 ? test::waitExit(p, 30s) : std::nullopt;
        return rc && *rc == 0 && fs::exists(pictures_ + "/" + name);
    }

    // Runs one step: its line with the time it took, or what failed and what
    // the windows showed then (with a picture of that moment).
    bool step(const std::string& title, const std::function<std::string()>& body) {
        ++number_;
        auto start = Clock::now();
        inStep_ = true;
        std::string failure = body();
        inStep_ = false;
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", seconds);
        if (failure.empty()) {
            say(std::to_string(number_) + ". " + title + " (" + took + ")");
            flushDetails();
            return true;
        }
        Screen now = screen();
        std::string name = "failed-step-" + std::to_string(number_) + ".png";
        bool kept = picture(name);
        say(std::to_string(number_) + ". FAILED: " + title + " (" + took + "): " + failure);
        flushDetails();
        std::printf("   the windows showed:\n%s", now.summary().c_str());
        if (kept) std::printf("   the picture of that moment: %s/%s\n", pictures_.c_str(), name.c_str());
        ADD_FAILURE() << "step " << number_ << " failed: " << title;
        return false;
    }

    // A line; within a step, a detail printed after the step's own line.
    void say(const std::string& line) {
        if (inStep_) {
            details_.push_back(line);
            return;
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        lines_ += line + "\n";
    }
    const std::string& lines() const { return lines_; }
    const std::string& pictures() const { return pictures_; }

private:
    void flushDetails() {
        auto lines = std::move(details_);
        details_.clear();
        for (const auto& l : lines) say(l);
    }

    bool inStep_ = false;
    std::vector<std::string> details_;
    std::string display_, pictures_, screenFile_;
    Screen last_;
    int number_ = 0;
    std::string lines_;
};

void chownTree(const fs::path& root) {
    ::lchown(root.c_str(), kUser, 20);
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), kUser, 20);
}

// Ends the application and its user helper when the road stops early.
struct EndApplication {
    pid_t& app;
    ~EndApplication() {
        if (app <= 0 || !test::processRuns(app)) return;
        std::vector<pid_t> helpers = test::childrenOf(app);
        test::stopProcess(app, SIGTERM, 10s);
        for (pid_t h : helpers) {
            ::kill(h, SIGTERM);
            if (!test::within(10s, [&] { return !test::processRuns(h); })) ::kill(h, SIGKILL);
        }
    }
};

// The power button shows the channel running and verified. Here it also
// shows it stalled: netcore makes no tunnel device, so the simulated Mac's
// default route stays on en0 and the status says traffic goes past it.
bool runningVerified(const Screen& s) {
    auto p = s.named("powerButton");
    return p && p->flag("on") && p->flag("verified");
}

// The window marks this channel as the running one; true where it lists no
// channels (the provider lets no one pick).
bool activeRowIs(const Screen& s, const std::string& name) {
    if (!s.ofClass("ChannelRow")) return true;
    for (const auto& win : s.windows())
        for (const auto& w : win["widgets"])
            if (endsWith(w.value("class", ""), "ChannelRow") && w.value("active", false)) return w.value("text", "") == name;
    return false;
}

std::string tile(const Screen& s, const char* name) {
    auto t = s.named(name);
    return t ? t->text() : "";
}

void road() {
    const std::string display = env("VELOR_DEMO_DISPLAY");
    const std::string pictures = env("VELOR_DEMO_PICTURES");
    const bool stay = env("VELOR_DEMO_STAY") == "1";
    ASSERT_FALSE(display.empty() || pictures.empty()) << "VELOR_DEMO_DISPLAY and VELOR_DEMO_PICTURES must be set";

    // The far host listens in this namespace on every address: each node
    // delivers the far name to its own uplink side.
    test::LocalServer far("0.0.0.0", kFarListen, echoWithPeer);
    ASSERT_TRUE(far.ok());
    test::ProviderNetworkOptions no;
    no.carried = {{std::string(kFarHost) + ":" + std::to_string(kFarPort), kFarListen}};
    std::optional<test::ProviderNetwork> net;
    std::optional<test::ServiceHarness> svc;
    // The jobs the installation bootstraps outlive the road unless booted
    // out, before the simulated root goes, whichever way the road ends.
    struct BootOutJobs {
        std::optional<test::ServiceHarness>& svc;
        ~BootOutJobs() {
            if (svc) test::bootoutAll(svc->root());
        }
    } jobs{svc};
    std::optional<test::PromptBroker> broker;
    std::optional<test::UserHelperHarness> user;
    test::TempDir lists;
    std::string exe, appOut;
    Road d(display, pictures);
    pid_t app = -1;
    EndApplication endApp{app};

    bool ok = d.step("a simulated Mac that never had Velor: no system service, the root's administrator prompt, "
                     "user 501 with a home, the fake provider, two nodes with their probe servers and the far host",
                     [&]() -> std::string {
        // The names of the system's DNS check resolve here, and nowhere else.
        if (auto st = test::useHosts({{dnsCheckNames()[0], "127.0.0.1"}, {dnsCheckNames()[1], "127.0.0.1"}}); !st)
            return "the namespace's hosts: " + st.error().message;
        net.emplace(no);
        if (!net->ready()) return "the provider's nodes did not start\n" + net->nodeOutput();
        // The root and the test-relay switch of the engines, but no service
        // and no install folder: the application installs them.
        test::ServiceHarness::Options so = test::relayServiceOptions();
        so.start = false;
        so.linkEngine = false;
        svc.emplace(so);
        fs::remove(svc->path("/Library/PrivilegedHelperTools/Velor"));
        // The root's prompt runs what it approves with the engines' test-relay
        // switch, which launchctl hands on to the jobs it starts.
        broker.emplace(svc->root(), std::vector<std::string>{"NETCORE_TEST_RELAY=1"});
        if (!broker->listening()) return "the root's administrator prompt did not start";
        test::UserHelperHarness::Options o;
        const fs::path apps = svc->path("/Users/u501/Applications");
        o.engine = (apps / "velor.bundle/Resources/netcore").string();
        user.emplace(*svc, o);  // not started: the application starts its own
        // The application in the user's home, with its bundle.
        fs::create_directories(apps / "velor.bundle/Resources");
        exe = (apps / "velor").string();
        fs::copy_file(test::binDir() + "/velor-test", exe);
        fs::copy_file(test::binDir() + "/velor.bundle/Info.json", apps / "velor.bundle/Info.json");
        fs::copy_file(svc->defaultsPath(), apps / "velor.bundle/Resources/channels.json");
        fs::copy_file(test::binDir() + "/velor.bundle/Resources/menubar.svg", apps / "velor.bundle/Resources/menubar.svg");
        chownTree(svc->path("/Users/u501"));
        // The helper and the engine are the bundle's own files, not links: the
        // installation copies the running helper's folder, found from its own
        // path. Hard links (root's, laid after the user's files are made the
        // user's) where the file system allows, else copies; signed with the
        // team the installation's codesign asks for.
        for (const char* name : {"helper", "netcore"}) {
            const std::string from = test::binDir() + (std::string(name) == "helper" ? "/helper-test" : "/netcore");
            const fs::path to = apps / "velor.bundle/Resources" / name;
            std::error_code ec;
            fs::create_hard_link(from, to, ec);
            if (ec) fs::copy_file(from, to);
            test::signFile(svc->root(), to, build::helperSigningTeam, std::string("com.mossbanker.velor.") + name);
        }
        // The signed server list the import page reads, in a folder of its own.
        ::chmod(lists.path().c_str(), 0755);
        const std::string folder = lists / "list";
        fs::create_directory(folder);
        test::writeBootstrapFiles(folder, net->signedList(1));
        for (const char* f : {"/b.json", "/b.sig"}) ::chmod((folder + f).c_str(), 0644);
        return "";
    });
    if (!ok) return;
    d.say("   the test build: the application, service and helper with the test keys, the server list signed with "
          "the test key");
    d.setScreenFile(svc->workDir() + "/screen/screen.json");
    const std::string folder = lists / "list";

    ok = d.step("the application starts its user helper and shows its window", [&]() -> std::string {
        auto e = svc->environment();
        e.push_back("TMPDIR=" + user->tmpDir());
        e.push_back("HOME=" + user->home());
        e.push_back("DISPLAY=" + display);
        // A display's cookie, as the user's own copy (root's file is not the user's to read).
        if (const std::string cookie = env("XAUTHORITY"); !cookie.empty() && fs::exists(cookie)) {
            const std::string own = svc->workDir() + "/Xauthority";
            fs::copy_file(cookie, own, fs::copy_options::overwrite_existing);
            ::chmod(own.c_str(), 0600);
            ::chown(own.c_str(), kUser, 20);
            e.push_back("XAUTHORITY=" + own);
        }
        // The account of the screen in a folder of the user's own.
        const std::string screens = svc->workDir() + "/screen";
        fs::create_directory(screens);
        ::chmod(screens.c_str(), 0700);
        ::chown(screens.c_str(), kUser, 20);
        e.push_back("VELOR_TEST_SCREEN=" + screens + "/screen.json");
        appOut = svc->workDir() + "/app.txt";
        app = test::spawnProcess({exe}, e, appOut, appOut, kUser);
        if (app <= 0) return "the application did not start";
        if (!d.waitScreen([](const Screen& s) { return s.named("powerButton") && s.ofClass("SubscriptionBadgeButton"); },
                          60s))
            return "no main window with its power button\n" + test::readFile(appOut);
        if (!test::within(60s, [&] { return test::childrenNamed(app, "helper").size() == 1 && fs::exists(user->socketPath()); }))
            return "the application started no user helper\n" + test::readFile(appOut);
        return "";
    });
    if (!ok) return;
    auto why = [&] { return "\n" + test::readFile(appOut); };

    ok = d.step("imports the signed server list on the account window's import page", [&]() -> std::string {
        if (!d.press([](const Screen& s) { return s.ofClass("SubscriptionBadgeButton"); },
                     [](const Screen& s) { return s.named("importButton").has_value(); }, 10s))
            return "the badge opened no account window with its import page";
        if (!d.press("importButton", [](const Screen& s) { return s.named("fileNameEdit").has_value(); }, 10s))
            return "the import button opened no folder picker";
        // The picker opens under the account window: the two are set side by
        // side, as a person would drag them, so that both can be seen.
        auto account = d.last().window([](const json& w) { return w.value("title", "") == kAccountTitle; });
        if (!account) return "no account window";
        const std::string picker = d.last().named("fileNameEdit")->window;
        const int left = 20 + account->at("rect")[2].get<int>() + 20;
        // The main window, which stays on top, goes below the picker meanwhile.
        if (!d.x({"search", "--sync", "--name", kAccountTitle, "windowmove", "--sync", "20", "60"}) ||
            !d.x({"search", "--sync", "--name", picker, "windowmove", "--sync", std::to_string(left), "60"}) ||
            !d.x({"search", "--sync", "--name", kMainTitlePattern, "windowmove", "--sync", std::to_string(left + 300),
                  "490"}))
            return "could not move the windows";
        if (!d.waitScreen([&](const Screen& s) {
                auto w = s.window([&](const json& w) { return w.value("title", "") == picker; });
                return w && w->at("rect")[0].get<int>() >= left;
            }, 10s))
            return "the folder picker did not move";
        if (!d.focus("fileNameEdit") || !d.key("ctrl+a") || !d.type(folder)) return "could not type the folder";
        if (!d.waitScreen([&](const Screen& s) { return s.textOf("fileNameEdit") == folder; }, 10s))
            return "the folder picker does not show the folder typed";
        d.picture("01-import.png");
        if (!d.key("Return")) return "could not press Return";
        // On a Mac without the system service the sign-in page asks to prepare Velor first.
        if (!d.waitScreen([](const Screen& s) { return s.named("prepareButton").has_value(); }, 60s))
            return "the list was not taken: the sign-in page does not ask to prepare Velor" + why();
        return "";
    });
    if (!ok) return;

    const std::string serviceLog = svc->path("/Library/Logs/Velor/helper.log");
    ok = d.step("installs the system service: «Установить» in the main window's banner, the administrator prompt "
                "approves, the service starts from its installed job", [&]() -> std::string {
        auto offered = [](const Screen& s) {
            auto b = s.named("helperInstallButton");
            return s.textOf("helperInstallText") == "Нужен помощник, один раз с паролем администратора" && b &&
                   b->text() == "Установить" && b->flag("enabled");
        };
        if (!d.waitScreen(offered, 30s)) return "the main window's banner offers no installation";
        if (test::servicePid(svc->root()) != 0 || fs::exists(svc->socketPath()))
            return "a system service is there before the installation";
        d.picture("01-install.png");
        test::answerPrompt(svc->root(), "approve");
        auto taken = [](const Screen& s) { auto b = s.named("helperInstallButton"); return !b || !b->flag("enabled"); };
        if (!d.press("helperInstallButton", taken, 5s, 2)) return "the banner's button did not take the press";
        // Installed once the window says so: the banner gone, the power
        // button enabled, and the account window showing the sign-in methods.
        auto installed = [](const Screen& s) {
            auto p = s.named("powerButton");
            return !s.named("helperInstallBanner") && !s.named("helperCheckBanner") && p && p->flag("enabled") &&
                   s.named("emailField");
        };
        if (!d.waitScreen(installed, 120s))
            return "the window does not show the service installed" + why() + "\nthe service's log:\n" +
                   (fs::exists(serviceLog) ? test::readFile(serviceLog) : std::string("(none)"));
        const int pid = test::servicePid(svc->root());
        if (pid <= 0) return "no launchd job of the system service runs";
        d.say("   the system service runs as the launchd job of /Library/LaunchDaemons (pid " + std::to_string(pid) +
              "), the test build from /Library/PrivilegedHelperTools/Velor, its engine in test-relay mode");
        return "";
    });
    if (!ok) return;

    ok = d.step("signs in by e-mail code", [&]() -> std::string {
        if (!d.focus("emailField") || !d.type(kEmail)) return "could not type the e-mail";
        if (!d.waitScreen([](const Screen& s) {
                auto b = s.named("sendCodeButton");
                return s.textOf("emailField") == kEmail && b && b->flag("enabled");
            }, 10s))
            return "the e-mail did not reach its field";
        // Sent once the button stops taking presses (it waits for the reply) or the code's field comes.
        auto sent = [](const Screen& s) {
            auto b = s.named("sendCodeButton");
            return !b || !b->flag("enabled") || s.named("codeField").has_value();
        };
        if (!d.press("sendCodeButton", sent, 5s, 2)) return "the send button did not take the press";
        if (!d.waitScreen([](const Screen& s) { auto c = s.named("codeField"); return c && c->flag("enabled"); }, 60s))
            return "no field for the code" + why();
        const std::string code = net->api.codeFor();
        if (code.empty()) return "the provider mailed no code";
        if (!d.focus("codeField") || !d.type(code)) return "could not type the code";
        if (!d.waitScreen([&](const Screen& s) {
                auto v = s.named("verifyButton");
                return s.textOf("codeField") == code && v && v->flag("enabled");
            }, 10s))
            return "the code did not reach its field";
        d.picture("02-sign-in.png");
        auto verifying = [](const Screen& s) { auto v = s.named("verifyButton"); return !v || !v->flag("enabled"); };
        if (!d.press("verifyButton", verifying, 5s, 2)) return "the sign-in button did not take the press";
        return "";
    });
    if (!ok) return;

    ok = d.step("the cabinet shows the account", [&]() -> std::string {
        auto loaded = [](const Screen& s) {
            auto refresh = s.named("refreshButton");
            return s.named("overviewPage") && refresh && refresh->flag("enabled");
        };
        if (!d.waitScreen(loaded, 60s)) return "no cabinet" + why();
        d.picture("03-cabinet.png");
        // Closed, as a person would, to reach the main window under it.
        if (!d.press("backButton", [](const Screen& s) { return !s.named("overviewPage"); }, 5s))
            return "the cabinet did not close";
        if (!d.x({"search", "--sync", "--name", kMainTitlePattern, "windowmove", "--sync", "440", "160"}))
            return "could not move the main window back";
        return "";
    });
    if (!ok) return;

    // The application has no window that installs the personal profile in
    // the system service (its refresh does so only once it is installed):
    // this one request goes to the user helper directly, and says so.
    ok = d.step("the personal profile is installed (POST /account/apply: no window of the application asks for it)",
                [&]() -> std::string {
        auto applied = user->post("/account/apply");
        if (applied.status != 200) return "the user helper answered " + applied.raw;
        return "";
    });
    if (!ok) return;

    std::string firstNode;
    auto nodeOf = [&](const std::string& address) {
        for (size_t i = 0; i < net->options.nodes.size(); ++i)
            if (test::farNodeAddress(static_cast<int>(i)) == address) return net->options.nodes[i];
        return std::string();
    };
    ok = d.step("the power button connects: running, verified, traffic through the node", [&]() -> std::string {
        auto power = [](const Screen& s) { auto p = s.named("powerButton"); return p && p->flag("enabled"); };
        if (!d.waitScreen(power, 30s)) return "the power button is not enabled";
        auto pressed = [](const Screen& s) { auto p = s.named("powerButton"); return p && (p->flag("on") || p->flag("busy")); };
        if (!d.press("powerButton", pressed, 5s)) return "the power button did not take the press";
        if (!d.waitScreen(runningVerified, 60s))
            return "the status does not show the channel running and verified" + why();
        const std::string secret = loadEngineSecret(user->stateDir());
        std::optional<std::pair<std::string, std::string>> echo;
        if (!test::within(20s, [&] { return (echo = throughEngine(secret, "здравствуй, дальний узел")).has_value(); }))
            return "nothing came back through the engine's entry; listening:" + listeningPorts();
        if (echo->second != "здравствуй, дальний узел") return "the far host sent back \"" + echo->second + "\"";
        firstNode = nodeOf(echo->first);
        if (firstNode.empty()) return "the far host was reached from " + echo->first + ", no provider node";
        d.say("   the far host echoed through node «" + firstNode + "» (" + echo->first + ")");
        if (d.last().named("powerButton")->flag("stalled"))
            d.say("   running and verified; marked stalled, as netcore makes no tunnel device here and the simulated "
                  "default route stays on en0");
        // Some traffic for the rates, until the tiles show latency and rates.
        auto tiles = [](const Screen& s) {
            const std::string none = "—";
            auto measured = [&](const char* name) {
                std::string v = tile(s, name);
                return !v.empty() && v != none && v != "0";
            };
            return runningVerified(s) && measured("latencyTile") && measured("downTile") && measured("upTile");
        };
        std::atomic<bool> done{false};
        std::thread load([&] {
            const std::string block(256 * 1024, 'x');
            while (!done) throughEngine(secret, block);
        });
        bool shown = d.waitScreen(tiles, 30s);
        if (shown) {
            d.say("   tiles: latency " + tile(d.last(), "latencyTile") + " ms, down " + tile(d.last(), "downTile") +
                  ", up " + tile(d.last(), "upTile") + " Mbit/s");
            d.picture("04-connected.png");
        }
        done = true;
        load.join();
        if (!shown) return "the tiles show no latency and rates";
        if (!activeRowIs(d.last(), firstNode)) return "the window does not mark «" + firstNode + "» as the running channel";
        return "";
    });
    if (!ok) return;

    ok = d.step("the status item's menu shows the connection", [&]() -> std::string {
        if (!d.screen().statusItem()) return "no status item on this display";
        auto open = [](const Screen& s) {
            return s.window([](const json& w) { return endsWith(w.value("class", ""), "QMenu"); }).has_value();
        };
        if (!d.press([](const Screen& s) { return s.statusItem(); }, open, 5s, 3, 3))
            return "the status item's menu did not open";
        d.picture("05-status-menu-connected.png");
        auto menu = *d.last().window([](const json& w) { return endsWith(w.value("class", ""), "QMenu"); });
        std::string first = menu["widgets"].empty() ? "" : menu["widgets"][0].value("text", "");
        d.say("   status line: " + first);
        d.key("Escape");
        if (!d.waitScreen([](const Screen& s) {
                return !s.window([](const json& w) { return endsWith(w.value("class", ""), "QMenu"); });
            }, 10s))
            return "the status menu did not close";
        return "";
    });
    if (!ok) return;

    ok = d.step("the active node stops; the other channel takes over, verified", [&]() -> std::string {
        for (size_t i = 0; i < net->options.nodes.size(); ++i)
            if (net->options.nodes[i] == firstNode) net->nodes[i].reset();
        std::string otherNode;
        const std::string secret = loadEngineSecret(user->stateDir());
        bool over = test::within(120s, [&] {
            auto echo = throughEngine(secret, "и снова здравствуй");
            if (echo && echo->second == "и снова здравствуй" && nodeOf(echo->first) != firstNode)
                otherNode = nodeOf(echo->first);
            if (otherNode.empty()) std::this_thread::sleep_for(500ms);
            return !otherNode.empty();
        });
        if (!over) return "no traffic through another node" + why();
        if (!d.waitScreen([&](const Screen& s) { return runningVerified(s) && activeRowIs(s, otherNode); }, 60s))
            return "the window does not show «" + otherNode + "» running and verified";
        d.say("   the far host echoed through node «" + otherNode + "»");
        d.picture("06-after-failover.png");
        return "";
    });
    if (!ok) return;

    // The status at the end of the road, read from the user helper once the road has been seen.
    const std::string status = user->get("/status").body;
    auto writeRoad = [&] { std::ofstream(pictures + "/road.txt") << d.lines() << "\nGET /status:\n" << status << "\n"; };
    if (stay) {
        writeRoad();
        d.say("Велор is open on " + display + ": quit it with Ctrl+Q in its window");
        test::waitExit(app, std::chrono::hours(24));
        return;
    }
    ok = d.step("quits through its own quit path (Ctrl+Q in its window)", [&]() -> std::string {
        auto power = d.screen().named("powerButton");
        if (!power) return "no main window";
        std::vector<pid_t> helpers = test::childrenNamed(app, "helper");
        if (helpers.empty()) return "the application runs no user helper";
        // Focus the main window by clicking beside its power button, then its quit key.
        Widget beside = *power;
        beside.w["rect"][0] = beside.w["rect"][0].get<int>() - 80;
        if (!d.click(beside) || !d.key("ctrl+q")) return "could not press the quit key";
        auto ended = test::waitExit(app, 30s);
        if (!ended) return "the application did not quit";
        for (pid_t h : helpers)
            if (!test::within(20s, [&] { return !test::processRuns(h); })) return "its user helper still runs";
        return "";
    });
    writeRoad();
}

TEST(MainJob, TheRoadThroughTheApplicationsWindows) {
    VELOR_REQUIRE_NETNS();
    const bool stay = env("VELOR_DEMO_STAY") == "1";
    EXPECT_EQ(test::runInNetns(road, stay ? 86400 : 280), 0);
}

}  // namespace
}  // namespace velor
