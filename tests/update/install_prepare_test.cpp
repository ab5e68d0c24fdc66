// Installing the system service, up to and through the administrator prompt:
// the refusals before it, the prompt's answers, root's run of the script and
// the wait for the new service.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "common/sha256.h"
#include "helper/app.h"
#include "helper/command.h"
#include "helper/update/install.h"
#include "helper/update/install_script.h"
#include "tests/support/install_harness.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

Channel channel(const std::string& id) {
    Channel c;
    c.ID = id;
    c.Name = id;
    c.Type = "quic";
    c.Server = "198.51.100.7";
    c.Port = 443;
    return c;
}

// The old service as the installer asks it: absent, or answering as scripted.
struct ServiceAnswer {
    bool present = true;
    std::string version = "10";
    bool running = false;
    bool centerRouting = true;
};

class InstallPrepare : public testing::Test {
protected:
    void SetUp() override {
        sim.reset();
        app.stateDir = state.path();
        app.setChannels({channel("lab-0"), channel("lab-1"), channel("center-n1-c1")});
        app.daemonRPC = [this](const Command&) -> Result<Reply> {
            ++asked;
            if (!answer.present) return fail("помощник не установлен");
            Reply r;
            r.OK = true;
            r.Version = answer.version;
            r.Running = answer.running;
            r.CenterRouting = answer.centerRouting;
            return r;
        };
        sys.root = sim.path();
        sys.exe = "/Applications/Велор.app/Contents/Resources/helper";
        sys.realUID = 501;
        sys.consoleUID = 501;
    }
    void setRunning(bool running, int active) {
        std::lock_guard lk(app.mu);
        app.running = running;
        app.active = active;
    }

    const test::SimRoot& sim = test::processSimRoot();
    test::TempDir state;
    App app;
    installSystem sys;
    ServiceAnswer answer;
    std::atomic<int> asked{0};
};

TEST_F(InstallPrepare, RefusalsBeforeThePrompt) {
    struct Case {
        const char* name;
        bool signedIn;
        ServiceAnswer service;
        std::string selected;
        uint32_t uid, console;
        bool oldHelper;  // the install folder holds an executable
        std::string error;
    } cases[] = {
        {"signed in, no service", true, {false}, "", 501, 501, true,
         "не удалось проверить прежний помощник; вход сохранён, обновление остановлено"},
        {"signed in, older protocol", true, {true, "8"}, "", 501, 501, true,
         "не удалось проверить прежний помощник; вход сохранён, обновление остановлено"},
        {"signed in, connected", true, {true, "10", true}, "", 501, 501, true,
         "отключите Велор перед обновлением помощника"},
        {"current service, a migration channel", true, {}, "center-n1-c1", 501, 501, true,
         "выбор канала переноса доступен только при обновлении прежнего помощника"},
        {"old service, run as root", true, {true, "10", false, false}, "", 0, 0, true,
         "обновление выполняет текущий владелец Mac"},
        {"old service, another console owner", true, {true, "10", false, false}, "", 501, 502, true,
         "обновление выполняет текущий владелец Mac"},
        {"old service, no installed executable", true, {true, "10", false, false}, "", 501, 501, false,
         "не удалось проверить прежний помощник"},
        {"signed out, a migration channel", false, {}, "center-n1-c1", 501, 501, true,
         "для переноса нужен сохранённый вход"},
        // Until the staged executable can keep the login route, replacing an
        // old service signed in never falls back to the plain script.
        {"old service, the console owner", true, {true, "10", false, false}, "", 501, 501, true,
         "сохранение входа при замене прежнего помощника пока недоступно"},
    };
    for (const auto& c : cases) {
        answer = c.service;
        sys.signedIn = c.signedIn;
        sys.realUID = c.uid;
        sys.consoleUID = c.console;
        fs::remove_all(sim.host("/Library/PrivilegedHelperTools/Velor"));
        if (c.oldHelper) {
            fs::create_directories(sim.host("/Library/PrivilegedHelperTools/Velor"));
            test::writeFile(sim.host("/Library/PrivilegedHelperTools/Velor/helper"), "old helper");
        }
        auto got = prepareHelperInstall(app, sys, c.selected);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.error) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(state.path()));
}

TEST_F(InstallPrepare, SignedOutWithNoServiceGetsThePrompt) {
    answer.present = false;
    auto got = prepareHelperInstall(app, sys, "");
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(asked, 0) << "a signed-out user needs no answer from the old service";
    // A current service signed in: the plain script, no preflight.
    sys.signedIn = true;
    answer.present = true;
    auto current = prepareHelperInstall(app, sys, "");
    ASSERT_TRUE(current) << current.error().what();
    EXPECT_EQ(*current, *got);
}

TEST_F(InstallPrepare, TheLegacyChannel) {
    const std::string none = "if [ -1 -ge 0 ]; then\n";
    struct Case {
        bool lab, running;
        int active;
        std::string check;  // what the script's channel check reads; "" for an error
    } cases[] = {
        {true, false, 1, none},
        {true, true, 1, "\"$velor_helper_dir/channels.json\" 1 'lab-1' \"$velor_stage_dir/channels.json\"\n"},
        {true, true, 2, none},  // a provider channel is not the lab's to keep
        {true, true, 3, ""},
        {true, true, -1, ""},
        // Any other build never checks, whatever runs.
        {false, true, 1, none},
        {false, true, 3, none},
    };
    for (const auto& c : cases) {
        sys.lab = c.lab;
        setRunning(c.running, c.active);
        auto got = prepareHelperInstall(app, sys, "");
        if (c.check.empty()) {
            ASSERT_FALSE(got) << c.active;
            EXPECT_EQ(got.error().message, "активный канал не найден");
            continue;
        }
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_NE(got->find(c.check), std::string::npos) << c.lab << " " << c.running << " " << c.active;
    }
}

TEST_F(InstallPrepare, TheRunningExecutableMustBeKnown) {
    sys.exe.clear();
    sys.exeError = "the running executable is no longer at /x/helper";
    auto got = prepareHelperInstall(app, sys, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "не удалось определить путь помощника: the running executable is no longer at /x/helper");
}

// The prompt and what follows it, with root's broker of the simulated Mac.
class InstallPrompt : public InstallPrepare {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the prompt broker runs approved commands as root";
        InstallPrepare::SetUp();
        ::chmod(state.path().c_str(), 0755);
        fs::create_directories(stateDir);
        app.stateDir = stateDir;
    }
    int prompts() const {
        int n = 0;
        for (const auto& c : sim.calls()) n += c.Tool == "/usr/bin/osascript";
        return n;
    }
    // A script of the installer's shape that only leaves a trace: the path it ran as.
    std::string traceScript(int status) const {
        return "printf '%s' \"$0\" > " + shellQuote(marker) + "\nexit " + std::to_string(status) + "\n";
    }

    const std::string stateDir = state / "it's a \"home\"/Library/Application Support/Velor";
    const std::string marker = state / "ran";
};

TEST_F(InstallPrompt, AnswersOfThePrompt) {
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    struct Case {
        const char* name;
        std::string answer, failText;
        int scriptStatus;
        std::string error;  // "" for success; else how the error begins
        std::string holds;  // and what it holds
        bool ran;
    } cases[] = {
        {"cancelled", "cancel", "", 0, "установка отменена", "", false},
        {"the prompt fails", "fail", "Сбой проверки", 0, "установка помощника: 0:", "Сбой проверки (-60007)", false},
        // osascript reports the script's error output and status.
        {"the script fails", "approve", "", 7, "установка помощника: 0:", "(7)", true},
        {"installed", "approve", "", 0, "", "", true},
    };
    for (const auto& c : cases) {
        sim.reset();
        fs::remove(marker);
        test::answerPrompt(sim.path(), c.answer, c.failText);
        Status st = runHelperInstall(app, sys, traceScript(c.scriptStatus));
        EXPECT_EQ(prompts(), 1) << c.name;
        EXPECT_FALSE(fs::exists(stateDir + "/install-helper.sh")) << c.name;
        ASSERT_EQ(fs::exists(marker), c.ran) << c.name;
        if (c.ran) {
            // Root ran its own copy, not the user's file.
            EXPECT_EQ(test::readFile(marker).rfind(sim.host("/Library/PrivilegedHelperTools/.Velor-install-script."), 0), 0u)
                << c.name;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().what();
            continue;
        }
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << c.name << ": " << st.error().what();
        EXPECT_NE(st.error().message.find(c.holds), std::string::npos) << c.name << ": " << st.error().what();
    }
}

TEST_F(InstallPrompt, WaitsTwentyTimesForTheNewService) {
    test::PromptBroker broker(sim.path());
    ASSERT_TRUE(broker.listening());
    test::answerPrompt(sim.path(), "approve");
    answer.centerRouting = false;  // answers, but does not route provider calls
    Status st = runHelperInstall(app, sys, traceScript(0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "помощник не ответил после установки");
    EXPECT_EQ(asked, 20);
}

TEST_F(InstallPrompt, AControlCharacterIsRefusedBeforeThePrompt) {
    app.stateDir = state / "line\tbreak";
    fs::create_directories(app.stateDir);
    Status st = runHelperInstall(app, sys, traceScript(0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "недопустимый символ в команде установки");
    EXPECT_EQ(prompts(), 0);
    EXPECT_TRUE(fs::is_empty(app.stateDir));
}

}  // namespace
}  // namespace velor
