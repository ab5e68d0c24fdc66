// The main job's road through whole processes, driven through the
// application's own windows: in a network namespace of its own, the fake
// provider behind two provider nodes, a far host behind them that echoes
// with the address of the node that carried it, the update origin behind them
// too, a simulated Mac that never had Velor (no system service, the root's
// administrator prompt), and the test build of the application with the lab
// switch off (velor-test-nolab, build 12, the shipped build's empty channel
// list) run as the console user 501 from a bundle in the user's home, on the X
// display named by VELOR_DEMO_DISPLAY (with a window manager and a status item
// host). The system service comes from the application's own installation:
// the main window's banner, the prompt, and the job the simulated launchctl
// starts from the installed property list, its engine in test-relay mode. The
// personal channels come from the refresh that follows the sign-in, and the
// update to build 13 from the update banner and the update windows. The road
// clicks and types through xdotool as a person would and reads what the
// windows show from the test build's account of its screen; the pictures come
// from the display itself. Its only requests of its own to the user helper are
// the two reads of GET /status for road.txt, after the update and at the end.
//
// Environment: VELOR_DEMO_DISPLAY (":N", required), VELOR_DEMO_PICTURES (the
// pictures' folder, required), VELOR_DEMO_STAY=1 (leave the application
// running after the road until it is quit).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildinfo/settings.h"
#include "common/json_reader.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/health.h"
#include "tests/netcore/client.h"
#include "tests/support/app_bundle.h"
#include "tests/support/install_harness.h"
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
// The user of the system's engine entry (whose port the channel list names):
// the engine's local one, whose password is the user helper's engine secret.
constexpr const char* kEngineUser = "velor";
// The build the road starts with, and the one the update installs.
constexpr int64_t kFirstBuild = 12;
constexpr int64_t kNextBuild = 13;
constexpr const char* kUpdateWindowTitle = "Обновление Велора";
// The most entries of the log archive road.txt lists.
constexpr zip_int64_t kMaxListedEntries = 200;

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
    // The first visible widget with that text in a window of that title.
    std::optional<Widget> withTextIn(const std::string& title, const std::string& text) const {
        for (const auto& win : windows())
            if (win.value("title", "") == title)
                for (const auto& w : win["widgets"])
                    if (w.value("text", "") == text) return Widget{w, title};
        return std::nullopt;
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
std::optional<std::pair<std::string, std::string>> throughEngine(int port, const std::string& secret,
                                                                 const std::string& line) {
    test::Fd fd = test::dialTcp("127.0.0.1", port, 5000);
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
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto doc = readJSON(text);
        return doc ? Screen(std::move(*doc)) : Screen();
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

    // One xdotool run: well under a second, but a pointer move has taken 16 s
    // on a busy machine.
    bool x(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t p = test::spawnProcess(argv, xEnvironment(), "/dev/null", "/dev/null");
        auto rc = p > 0 ? test::waitExit(p, 60s) : std::nullopt;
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

    // Runs one step: its line with the time it took and who did it (how: the
    // windows, or what stood in for the Mac), or what failed and what the
    // windows showed then (with a picture of that moment).
    bool step(const std::string& title, const std::string& how, const std::function<std::string()>& body) {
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
            say("   by: " + how);
            flushDetails();
            return true;
        }
        Screen now = screen();
        std::string name = "failed-step-" + std::to_string(number_) + ".png";
        bool kept = picture(name);
        say(std::to_string(number_) + ". FAILED: " + title + " (" + took + ", by: " + how + "): " + failure);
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

// Ends pid (a child of the road's or not): SIGTERM, then SIGKILL after limit.
void endProcess(pid_t pid, std::chrono::milliseconds limit = 10s) {
    ::kill(pid, SIGTERM);
    if (!test::within(limit, [&] { return !test::processRuns(pid); })) ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, WNOHANG);  // reaped when it is the road's own child
}

// Ends the application and its user helper when the road stops early: the
// one the road started and a copy the update started again.
struct EndApplication {
    const std::string& exe;
    ~EndApplication() {
        if (exe.empty()) return;
        for (pid_t p : test::processesRunning(exe)) {
            std::vector<pid_t> helpers = test::childrenOf(p);
            endProcess(p);
            for (pid_t h : helpers) endProcess(h);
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

// The entries of the zip at path (at most kMaxListedEntries), or nothing when it is no zip.
std::optional<std::vector<std::string>> zipEntries(const std::string& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) return std::nullopt;
    std::vector<std::string> names;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n && i < kMaxListedEntries; ++i)
        if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
    if (n > kMaxListedEntries) names.push_back("… " + std::to_string(n - kMaxListedEntries) + " more");
    zip_discard(z);
    return names;
}

// The paths the simulated Mac's file manager was asked to show, in order
// (the stand-in's record in the user's home).
std::vector<std::string> revealedPaths(const std::string& home) {
    std::vector<std::string> out;
    std::ifstream in(home + "/.macsim/revealed.jsonl");
    std::string line;
    while (out.size() < 100 && std::getline(in, line)) {
        auto j = readJSON(line);
        if (j && j->is_object() && j->contains("path") && (*j)["path"].is_string())
            out.push_back((*j)["path"].get<std::string>());
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "«" : ", «") + i + "»";
    return out;
}

// The names of the channel rows the main window lists, in order.
std::vector<std::string> channelRows(const Screen& s) {
    std::vector<std::string> out;
    for (const auto& win : s.windows())
        for (const auto& w : win["widgets"])
            if (endsWith(w.value("class", ""), "ChannelRow")) out.push_back(w.value("text", ""));
    return out;
}

// The texts of the labels in the windows of that title, in order.
std::vector<std::string> labelsIn(const Screen& s, const std::string& title) {
    std::vector<std::string> out;
    for (const auto& win : s.windows())
        if (win.value("title", "") == title)
            for (const auto& w : win["widgets"])
                if (endsWith(w.value("class", ""), "QLabel") && !w.value("text", "").empty())
                    out.push_back(w.value("text", ""));
    return out;
}

// Who did a step: the application's windows, or what stood in for the Mac.
constexpr const char* kByWindows = "the application's windows";

void road() {
    const std::string display = env("VELOR_DEMO_DISPLAY");
    const std::string pictures = env("VELOR_DEMO_PICTURES");
    const bool stay = env("VELOR_DEMO_STAY") == "1";
    ASSERT_FALSE(display.empty() || pictures.empty()) << "VELOR_DEMO_DISPLAY and VELOR_DEMO_PICTURES must be set";

    // The far host listens in this namespace on every address: each node
    // delivers the far name to its own uplink side.
    test::LocalServer far("0.0.0.0", kFarListen, echoWithPeer);
    ASSERT_TRUE(far.ok());
    // The update origin of the test build, whose test authority the
    // application and its user helper trust, behind the nodes as the far host is.
    test::TrustedUpdateOrigin updates;
    test::ProviderNetworkOptions no;
    no.carried = {{std::string(kFarHost) + ":" + std::to_string(kFarPort), kFarListen}, updates.carried()};
    // The shipped build's channel list (no channel: they come with the
    // personal profile), and its engine entry.
    const std::string channels = test::readFile(test::binDir() + "/velor.bundle/Resources/channels.json");
    const json channelList = readJSON(channels).value_or(json());
    ASSERT_TRUE(channelList.is_object() && channelList.value("engine_port", 0) > 0) << channels;
    const int enginePort = channelList["engine_port"].get<int>();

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
    test::TempDir lists, next;
    std::string exe, appOut, home;
    fs::path bundle;
    std::future<test::ReleaseArchive> nextArchive;
    Road d(display, pictures);
    pid_t app = -1;
    EndApplication endApp{exe};

    bool ok = d.step("a simulated Mac that never had Velor: no system service, the root's administrator prompt, "
                     "user 501 with a home, the fake provider, two nodes with their probe servers, the far host "
                     "and the update origin",
                     "set-up", [&]() -> std::string {
        // The names of the system's DNS check resolve here, and nowhere else.
        if (auto st = test::useHosts({{dnsCheckNames()[0], "127.0.0.1"}, {dnsCheckNames()[1], "127.0.0.1"}}); !st)
            return "the namespace's hosts: " + st.error().message;
        net.emplace(no);
        if (!net->ready()) return "the provider's nodes did not start\n" + net->nodeOutput();
        // The root and the test-relay switch of the engines, but no service
        // and no install folder: the application installs them.
        test::ServiceHarness::Options so = test::relayServiceOptions();
        so.binary = "helper-test-nolab";
        so.channelsJSON = channels;
        so.start = false;
        so.linkEngine = false;
        svc.emplace(so);
        fs::remove(svc->path("/Library/PrivilegedHelperTools/Velor"));
        // The root's prompt runs what it approves with the engines' test-relay
        // switch, which launchctl hands on to the jobs it starts.
        broker.emplace(svc->root(), std::vector<std::string>{"NETCORE_TEST_RELAY=1"});
        if (!broker->listening()) return "the root's administrator prompt did not start";
        test::UserHelperHarness::Options o;
        home = svc->path("/Users/u501");
        const fs::path apps = home + "/Applications";
        bundle = apps / "velor.bundle";
        o.engine = (bundle / "Resources/netcore").string();
        user.emplace(*svc, o);  // not started: the application starts its own
        // The application of build 12 in the user's home, with its bundle and
        // the update framework's relauncher beside it; the user's Downloads.
        fs::create_directories(bundle / "Resources");
        fs::create_directories(home + "/Downloads");
        exe = (apps / "velor").string();
        fs::copy_file(test::binDir() + "/velor-test-nolab", exe);
        fs::copy_file(test::binDir() + "/velor-relaunch", apps / "velor-relaunch");
        std::ofstream(bundle / "Info.json") << test::appBundleInfo(kFirstBuild);
        std::ofstream(bundle / "Resources/channels.json") << channels;
        fs::copy_file(test::binDir() + "/velor.bundle/Resources/menubar.svg", bundle / "Resources/menubar.svg");
        chownTree(home);
        // The helper and the engine are the bundle's own files, not links: the
        // installation copies the running helper's folder, found from its own
        // path. Hard links (root's, laid after the user's files are made the
        // user's; an update renames the folder away, never writes through
        // them) where the file system allows, else copies; signed with the
        // team the installation's codesign asks for.
        for (const char* name : {"helper", "netcore"}) {
            const std::string from = test::binDir() + (std::string(name) == "helper" ? "/helper-test-nolab" : "/netcore");
            const fs::path to = bundle / "Resources" / name;
            std::error_code ec;
            fs::create_hard_link(from, to, ec);
            if (ec) fs::copy_file(from, to);
            test::signFile(svc->root(), to, build::helperSigningTeam, std::string("com.mossbanker.velor.") + name);
        }
        // The signed server list the import page reads, in a folder of its own.
        ::chmod(lists.path().c_str(), 0755);
        const std::string folder = lists / "list";
        fs::create_directory(folder);
        test::writeReadableBootstrapFiles(folder, net->signedList(1));
        // The release the provider publishes later on: build 13's bundle with
        // the next build's helper, zipped, made while the road runs.
        nextArchive = std::async(std::launch::async, [&, dir = next.path()] {
            test::layAppBundle(fs::path(dir) / "velor.bundle", kNextBuild,
                               test::binDir() + "/helper-test-nolab-next", channels);
            return test::fullArchive(test::zipFolder(fs::path(dir) / "velor.bundle", fs::path(dir) / "full.zip"));
        });
        return "";
    });
    if (!ok) return;
    d.say("   the test build with the lab switch off: the application, service and helper with the test keys and "
          "the shipped build's empty channel list, the server list signed with the test key");
    const std::string screenFile = svc->workDir() + "/screen/screen.json";
    d.setScreenFile(screenFile);
    const std::string folder = lists / "list";

    ok = d.step("the application starts its user helper and shows its window",
                "set-up: the road opens the application as user 501, as the Mac's Finder would", [&]() -> std::string {
        auto e = svc->environment();
        e.push_back("TMPDIR=" + user->tmpDir());
        e.push_back("HOME=" + user->home());
        e.push_back("DISPLAY=" + display);
        e.push_back("SSL_CERT_FILE=" + updates.caFile());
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
        e.push_back("VELOR_TEST_SCREEN=" + screenFile);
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

    ok = d.step("imports the signed server list on the account window's import page", kByWindows, [&]() -> std::string {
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
                "approves, the service starts from its installed job",
                std::string(kByWindows) + "; standing in for the Mac: the administrator prompt's answer «approve»",
                [&]() -> std::string {
        auto offered = [](const Screen& s) {
            auto b = s.named("helperInstallButton");
            return s.textOf("helperInstallText") == "Нужен помощник, один раз с паролем администратора" && b &&
                   b->text() == "Установить" && b->flag("enabled");
        };
        if (!d.waitScreen(offered, 30s)) return "the main window's banner offers no installation";
        if (test::servicePid(svc->root()) != 0 || fs::exists(svc->socketPath()))
            return "a system service is there before the installation";
        // As in a shipped build: no channel to show before a sign-in.
        if (auto rows = channelRows(d.last()); !rows.empty())
            return "the main window lists channels before any sign-in: " + joined(rows);
        d.say("   before the sign-in the main window lists no channel");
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

    ok = d.step("signs in by e-mail code",
                std::string(kByWindows) + "; standing in for the Mac: the e-mail code, read from the fake provider",
                [&]() -> std::string {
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

    ok = d.step("the cabinet shows the account", kByWindows, [&]() -> std::string {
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

    // Nothing is asked for here: the refresh that follows the sign-in
    // installs the personal profile in the system service by itself.
    ok = d.step("the personal channels appear in the main window after the sign-in",
                std::string(kByWindows) + ", nothing pressed: the refresh after the sign-in installs the profile",
                [&]() -> std::string {
        auto listed = [&](const Screen& s) {
            auto p = s.named("powerButton");
            return p && p->flag("enabled") && channelRows(s).size() == net->options.nodes.size();
        };
        if (!d.waitScreen(listed, 60s))
            return "the main window does not list the personal channels: " + joined(channelRows(d.last())) + why();
        for (const auto& name : channelRows(d.last()))
            if (std::find(net->options.nodes.begin(), net->options.nodes.end(), name) == net->options.nodes.end())
                return "the main window lists «" + name + "», no channel of the personal profile";
        d.say("   the main window lists the personal profile's channels " + joined(channelRows(d.last())));
        return "";
    });
    if (!ok) return;

    std::string firstNode, otherNode;
    auto nodeOf = [&](const std::string& address) {
        for (size_t i = 0; i < net->options.nodes.size(); ++i)
            if (test::farNodeAddress(static_cast<int>(i)) == address) return net->options.nodes[i];
        return std::string();
    };
    ok = d.step("the power button connects: running, verified, traffic through the node",
                std::string(kByWindows) + "; standing in for the Mac: traffic sent into the engine's entry",
                [&]() -> std::string {
        auto power = [](const Screen& s) { auto p = s.named("powerButton"); return p && p->flag("enabled"); };
        if (!d.waitScreen(power, 30s)) return "the power button is not enabled";
        auto pressed = [](const Screen& s) { auto p = s.named("powerButton"); return p && (p->flag("on") || p->flag("busy")); };
        if (!d.press("powerButton", pressed, 5s)) return "the power button did not take the press";
        if (!d.waitScreen(runningVerified, 60s))
            return "the status does not show the channel running and verified" + why();
        const std::string secret = loadEngineSecret(user->stateDir());
        std::optional<std::pair<std::string, std::string>> echo;
        if (!test::within(20s, [&] { return (echo = throughEngine(enginePort, secret, "здравствуй, дальний узел")).has_value(); }))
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
            while (!done) throughEngine(enginePort, secret, block);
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

    ok = d.step("the status item's menu shows the connection", kByWindows, [&]() -> std::string {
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

    ok = d.step("the active node stops; the other channel takes over, verified",
                "standing in for the Mac: the node stopped by the road, traffic sent into the engine's entry; the "
                "windows show the other channel",
                [&]() -> std::string {
        for (size_t i = 0; i < net->options.nodes.size(); ++i)
            if (net->options.nodes[i] == firstNode) net->nodes[i].reset();
        const std::string secret = loadEngineSecret(user->stateDir());
        bool over = test::within(120s, [&] {
            auto echo = throughEngine(enginePort, secret, "и снова здравствуй");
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

    ok = d.step("exports the logs: the settings menu's «Логи», «Экспорт…», the save panel", kByWindows,
                [&]() -> std::string {
        if (!d.press("settingsButton", [](const Screen& s) { return s.named("logsItem").has_value(); }, 5s))
            return "the settings menu did not open";
        if (!d.press("logsItem", [](const Screen& s) { return s.named("exportLogsItem").has_value(); }, 5s))
            return "the log submenu did not open";
        if (!d.press("exportLogsItem", [](const Screen& s) { return s.named("fileNameEdit").has_value(); }, 10s))
            return "«Экспорт…» opened no save panel";
        const std::string name = d.last().textOf("fileNameEdit");
        if (name.rfind("Велор-журналы-", 0) != 0 || !endsWith(name, ".zip"))
            return "the save panel offers the name «" + name + "»";
        d.picture("07-export.png");
        const size_t before = revealedPaths(home).size();
        if (!d.focus("fileNameEdit") || !d.key("Return")) return "could not confirm the save panel";
        // The archive is written once the file manager is asked to show it.
        std::string shown;
        if (!test::within(60s, [&] {
                auto r = revealedPaths(home);
                if (r.size() > before) shown = r.back();
                return !shown.empty();
            }))
            return "the file manager was not asked to show an archive" + why();
        if (fs::path(shown).filename() != name) return "the file manager shows «" + shown + "», not «" + name + "»";
        auto entries = zipEntries(shown);
        if (!entries || entries->empty()) return "«" + shown + "» is no zip with entries";
        d.say("   the archive «" + shown.substr(svc->root().size()) + "», shown in the file manager, with " +
              std::to_string(entries->size()) + " entries: " + joined(*entries));
        if (std::find(entries->begin(), entries->end(), "summary.txt") == entries->end())
            return "the archive holds no summary.txt";
        if (!d.waitScreen([](const Screen& s) { return !s.named("fileNameEdit"); }, 10s)) return "the save panel stays";
        return "";
    });
    if (!ok) return;

    ok = d.step("the provider publishes build 13 and the update banner offers it; «Обновить» shows the offer",
                "the provider's part: the fake provider's release and policy, the archive on the test origin; then " +
                    std::string(kByWindows) + ": the banner's «Обновить»",
                [&]() -> std::string {
        test::ReleaseArchive archive;
        try {
            archive = nextArchive.get();
        } catch (const std::exception& e) {
            return std::string("build 13's archive: ") + e.what();
        }
        test::Release release = test::sampleRelease();
        release.build = kNextBuild;
        release.archives = {archive};
        updates.origin().put(archive.cdnPath(), archive.bytes);
        net->api.setRelease(release);
        net->api.scriptPolicies({{{"schema", 1},
                                  {"revision", "1"},
                                  {"target_build", kNextBuild},
                                  {"required", false},
                                  {"version", release.version},
                                  {"notice", ""},
                                  {"paused", false},
                                  {"configured", true}}});
        d.say("   build 13 (" + release.version + "): a full archive of " + std::to_string(archive.bytes.size() >> 20) +
              " MiB on the origin, signed with the test update key");
        // The user helper hears of it with its next report to the provider (once a minute).
        auto banner = [](const Screen& s) {
            auto b = s.named("updateBannerButton");
            return s.named("updateBanner") && b && b->flag("enabled");
        };
        if (!d.waitScreen(banner, 120s)) return "the main window shows no update banner" + why();
        d.say("   the banner: «" + d.last().textOf("updateBannerTitle") + "», «" + d.last().textOf("updateBannerVersion") +
              "»");
        // The application's own background look may still run: pressed again while it does.
        auto offer = [](const Screen& s) { return s.withTextIn(kUpdateWindowTitle, "Установить").has_value(); };
        if (!d.press("updateBannerButton", offer, 15s, 4)) return "«Обновить» showed no offer" + why();
        d.say("   the update window: " + joined(labelsIn(d.last(), kUpdateWindowTitle)));
        d.picture("08-update-offer.png");
        return "";
    });
    if (!ok) return;

    std::string statusAfterUpdate;
    ok = d.step("«Установить»: the download and the installation run, the application and its user helper start "
                "again, the same channel runs, verified",
                std::string(kByWindows) + ": «Установить» in the offer; the rest is the update framework's and the "
                                          "user helper's; standing in for the Mac: traffic sent into the engine's entry",
                [&]() -> std::string {
        const std::vector<pid_t> oldHelpers = test::childrenNamed(app, "helper");
        auto install = [](const Screen& s) { return s.withTextIn(kUpdateWindowTitle, "Установить"); };
        auto taken = [](const Screen& s) { return !s.withTextIn(kUpdateWindowTitle, "Установить"); };
        if (!d.press(install, taken, 5s)) return "«Установить» did not take the press";
        // Until the application quits for the installation: the download's
        // window, and the update intent the user helper records.
        const std::string intent = user->stateDir() + "/update-intent.json";
        bool progress = false, recorded = false;
        std::optional<int> ended;
        auto until = Clock::now() + 240s;
        while (!(ended = test::waitExit(app, 100ms)) && Clock::now() < until) {
            progress |= d.screen().withTextIn(kUpdateWindowTitle, "Загрузка обновления…").has_value();
            recorded |= fs::exists(intent);
        }
        if (!ended) return "the application did not quit for the installation" + why();
        // Its last account of the screen goes: the next comes from the new copy.
        fs::remove(screenFile);
        if (progress) d.say("   the update window showed «Загрузка обновления…»");
        if (recorded) d.say("   the user helper recorded the update intent before the application quit");
        if (test::readFile(bundle / "Info.json") != test::appBundleInfo(kNextBuild))
            return "the bundle is not build 13: " + test::readFile(bundle / "Info.json");
        for (pid_t h : oldHelpers)
            if (!test::within(20s, [&] { return !test::processRuns(h); })) return "the old user helper still runs";
        std::vector<pid_t> copies;
        if (!test::within(60s, [&] { return (copies = test::processesRunning(exe)).size() == 1; }))
            return "the application did not start again" + why();
        app = copies[0];
        std::vector<pid_t> helpers;
        if (!test::within(60s, [&] { return (helpers = test::childrenNamed(app, "helper")).size() == 1; }))
            return "the application started again without its user helper" + why();
        if (test::executableOf(helpers[0]) != bundle / "Resources/helper") return "its user helper is not the bundle's";
        if (test::readFile(bundle / "Resources/helper") != test::readFile(next / "velor.bundle/Resources/helper"))
            return "its user helper is not build 13's";
        d.say("   build 13's bundle is in place; the application (pid " + std::to_string(app) +
              ") and its user helper (pid " + std::to_string(helpers[0]) + ", build 13's) started again");
        if (!test::within(30s, [&] { return !fs::exists(intent); }))
            return "the new user helper did not take up the update intent";
        auto same = [&](const Screen& s) {
            return runningVerified(s) && activeRowIs(s, otherNode) && !s.named("updateBanner");
        };
        if (!d.waitScreen(same, 90s))
            return "the window does not show «" + otherNode + "» running and verified, without an update banner" + why();
        const std::string secret = loadEngineSecret(user->stateDir());
        std::optional<std::pair<std::string, std::string>> echo;
        if (!test::within(20s, [&] { return (echo = throughEngine(enginePort, secret, "снова на связи")).has_value(); }))
            return "nothing came back through the engine's entry after the update";
        if (nodeOf(echo->first) != otherNode) return "after the update traffic goes through «" + nodeOf(echo->first) + "»";
        d.say("   «" + otherNode + "» runs and is verified as before the update; the far host echoed through it; no "
              "update banner: build 13 is the application's own");
        d.picture("09-after-update.png");
        statusAfterUpdate = user->get("/status").body;
        return "";
    });
    if (!ok) return;

    ok = d.step("signs out in the cabinet: «Выйти из аккаунта…», «Выйти»; the windows show the signed-out state",
                kByWindows, [&]() -> std::string {
        if (!d.press([](const Screen& s) { return s.ofClass("SubscriptionBadgeButton"); },
                     [](const Screen& s) { return s.named("accountMenu").has_value(); }, 10s))
            return "the badge opened no cabinet";
        if (!d.press("accountMenu", [](const Screen& s) { return s.withText("Выйти из аккаунта…").has_value(); }, 5s))
            return "the cabinet's menu did not open";
        if (!d.press([](const Screen& s) { return s.withText("Выйти из аккаунта…"); },
                     [](const Screen& s) { return s.withText("Выйти").has_value(); }, 5s))
            return "no question whether to sign out";
        auto signedOut = [](const Screen& s) {
            auto p = s.named("powerButton");
            return s.named("emailField") && p && !p->flag("on") && channelRows(s).empty();
        };
        if (!d.press([](const Screen& s) { return s.withText("Выйти"); }, signedOut, 30s, 2))
            return "the windows do not show the sign-in page, the power off and no channel" + why();
        d.say("   the account window shows the sign-in page; the main window: the power off, no channel");
        // The main window, under the account window, is set beside it, as a person would drag it.
        auto account = d.last().window([](const json& w) { return w.value("title", "") == kAccountTitle; });
        if (!account) return "no account window";
        const int left = 20 + account->at("rect")[2].get<int>() + 20;
        if (!d.x({"search", "--sync", "--name", kAccountTitle, "windowmove", "--sync", "20", "60"}) ||
            !d.x({"search", "--sync", "--name", kMainTitlePattern, "windowmove", "--sync", std::to_string(left), "60"}))
            return "could not move the windows";
        if (!d.waitScreen([&](const Screen& s) {
                auto w = s.window([](const json& w) { return w.value("title", "") == "Велор"; });
                return w && w->at("rect")[0].get<int>() >= left;
            }, 10s))
            return "the main window did not move";
        d.picture("10-signed-out.png");
        return "";
    });
    if (!ok) return;

    // The status at the end of the road, read from the user helper once the road has been seen.
    const std::string status = user->get("/status").body;
    auto writeRoad = [&] {
        std::ofstream(pictures + "/road.txt") << d.lines() << "\nGET /status after the update:\n"
                                              << statusAfterUpdate << "\nGET /status at the end:\n"
                                              << status << "\n";
    };
    if (stay) {
        writeRoad();
        d.say("Велор is open on " + display + ": quit it with Ctrl+Q in its window");
        test::within(std::chrono::hours(24), [&] {
            std::this_thread::sleep_for(500ms);
            return !test::processRuns(app);
        });
        return;
    }
    ok = d.step("quits through its own quit path (Ctrl+Q in its window)", kByWindows, [&]() -> std::string {
        auto power = d.screen().named("powerButton");
        if (!power) return "no main window";
        std::vector<pid_t> helpers = test::childrenNamed(app, "helper");
        if (helpers.empty()) return "the application runs no user helper";
        // Focus the main window by clicking beside its power button, then its quit key.
        Widget beside = *power;
        beside.w["rect"][0] = beside.w["rect"][0].get<int>() - 80;
        if (!d.click(beside) || !d.key("ctrl+q")) return "could not press the quit key";
        // The copy the update started is no child of the road's.
        if (!test::within(30s, [&] { return !test::processRuns(app); })) return "the application did not quit";
        for (pid_t h : helpers)
            if (!test::within(20s, [&] { return !test::processRuns(h); })) return "its user helper still runs";
        return "";
    });
    writeRoad();
}

TEST(MainJob, TheRoadThroughTheApplicationsWindows) {
    VELOR_REQUIRE_NETNS();
    const bool stay = env("VELOR_DEMO_STAY") == "1";
    EXPECT_EQ(test::runInNetns(road, stay ? 86400 : 480), 0);
}

}  // namespace
}  // namespace velor
