// A user helper started in a simulated root beside a running system service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

// Runs the helper binary as an ordinary user beside a system service and judges it from outside,
// by its socket replies, exit status, error output and journals. SetUp gives the user a home
// directory and derives the socket path; tests that need a live helper call startHelper(), which
// spawns it and polls until /status answers 200. From there request() sends one exchange as that
// user and parse() splits the reply. TearDown kills whatever pid helper still holds, so code that
// reaps the process must set it back to -1.
constexpr uid_t kUser = 501;

struct Http {
    int status = 0;
    std::string statusLine, body;
};

Http parse(const std::string& raw) {
    Http h;
    auto lineEnd = raw.find("\r\n");
    h.statusLine = raw.substr(0, lineEnd);
    auto sp = h.statusLine.find(' ');
    // For "HTTP/1.0 200 OK" the first space is at index 8, and atoi reads 200 from index 9 and
    // stops at the next space. An empty reply has no space, so status stays 0 and matches no
    // expected code.
    if (sp != std::string::npos) h.status = std::atoi(h.statusLine.c_str() + sp + 1);
    auto bodyAt = raw.find("\r\n\r\n");
    if (bodyAt != std::string::npos) h.body = raw.substr(bodyAt + 4);
    return h;
}

class UserHelperStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a helper as another user";
        ASSERT_TRUE(svc.running()) << svc.stderrText();
        svc.setConsoleOwner(kUser);
        home = svc.path("/Users/u" + std::to_string(kUser));
        std::filesystem::create_directories(home);
        // The directory was made by root; without the new owner the helper, running as kUser,
        // could not create its state directory inside.
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        stateDir = home + "/Library/Application Support/Velor";
        sock = stateDir + "/control.sock";
    }
    void TearDown() override {
        // The check on the pid matters because the suite runs as root: kill(-1, SIGKILL) would
        // signal every process it may reach.
        if (helper > 0) {
            ::kill(helper, SIGKILL);
            ::waitpid(helper, nullptr, 0);
        }
    }

    pid_t spawnHelper(const std::string& errPath) {
        std::vector<std::string> argv{test::binDir() + "/helper-test", "-defaults", svc.defaultsPath(), "-engine",
                                      svc.path("/Library/PrivilegedHelperTools/Velor/netcore")};
        return test::spawnProcess(argv, svc.environment(), "/dev/null", errPath, kUser);
    }

    bool startHelper() {
        helper = spawnHelper(svc.root() + "/../helper.err");
        // A thousand rounds with a 10 ms pause give the helper at least ten seconds; an early exit
        // ends the wait at once.
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(helper, nullptr, WNOHANG) == helper) {
                // waitpid has already reaped the child, so its pid may be reused and must not be
                // left for TearDown to kill.
                helper = -1;
                return false;
            }
            // The socket file can exist before anything answers on it, so only a 200 counts as
            // started.
            if (std::filesystem::exists(sock) && request("GET", "/status").status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Http request(const std::string& method, const std::string& target) {
        std::string req = method + " " + target +
                          " HTTP/1.0\r\nHost: velor\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
        return parse(test::exchangeAs(kUser, sock, req).raw);
    }

    nlohmann::json status() {
        Http h = request("GET", "/status");
        EXPECT_EQ(h.status, 200);
        return nlohmann::json::parse(h.body, nullptr, false);
    }

    test::ServiceHarness svc;
    std::string home, stateDir, sock;
    pid_t helper = -1;
};

TEST_F(UserHelperStart, AnswersTheCoreRoutesBesideTheService) {
    ASSERT_TRUE(startHelper()) << test::readFile(svc.root() + "/../helper.err");
    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, kUser);

    auto j = status();
    // An exact count, so adding or dropping a status field means changing this number too.
    EXPECT_EQ(j.size(), 22u);
    EXPECT_EQ(j["helper"], true);
    EXPECT_EQ(j["center_routing"], true);
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["message"], "");
    EXPECT_EQ(j["channels"][0], "Лаборатория QUIC");

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;  // nullptr: not compared
    } cases[] = {
        {"POST", "/check", 409, "канал не подключён\n"},
        {"POST", "/connect?i=1", 403, "ручной выбор сервера недоступен\n"},
        {"POST", "/stop", 200, "ok"},
        {"GET", "/autoconnect?on=1", 200, "ok"},
        {"POST", "/autoconnect?on=0", 200, "ok"},
        {"GET", "/autoconnect/cancel", 405, nullptr},
        {"POST", "/autoconnect/cancel", 204, ""},
        {"POST", "/protection?on=1", 400, "сначала примените проверенный профиль центра\n"},
        {"GET", "/protection", 405, nullptr},
        {"GET", "/nowhere", 404, nullptr},
    };
    // The cases run in order against one helper and their effects carry over: on=1 followed by
    // on=0 leaves autoconnect off, which is checked after the loop.
    for (const auto& c : cases) {
        Http h = request(c.method, c.target);
        EXPECT_EQ(h.status, c.status) << c.method << " " << c.target << ": " << h.body;
        if (c.body) {
            EXPECT_EQ(h.body, c.body) << c.method << " " << c.target;
        }
        // The trailing space requires a separator after the code, so "HTTP/1.0 200" with nothing
        // behind it would fail here although parse() reads 200 from it.
        EXPECT_NE(h.statusLine.find(std::to_string(c.status) + " "), std::string::npos) << h.statusLine;
    }
    EXPECT_EQ(status()["autoconnect"], false);

    // A start the service refuses reaches the status line with the service's text.
    Http connect = request("POST", "/connect");
    EXPECT_EQ(connect.status, 502);
    EXPECT_FALSE(connect.body.empty());
    EXPECT_EQ(status()["message"].get<std::string>() + "\n", connect.body);

    // The journal ties the 502 to the service: the start command has to be recorded there, not
    // just turned down in the helper.
    EXPECT_TRUE(svc.journalHas("daemon", {"команда", "op=start"}));
}

TEST_F(UserHelperStart, SecondHelperForTheSameHomeExits) {
    ASSERT_TRUE(startHelper()) << test::readFile(svc.root() + "/../helper.err");
    std::string errPath = svc.root() + "/../second.err";
    pid_t second = spawnHelper(errPath);
    int raw = 0;
    ASSERT_EQ(::waitpid(second, &raw, 0), second);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_NE(test::readFile(errPath).find("помощник уже запущен"), std::string::npos) << test::readFile(errPath);
    // The first keeps serving on its socket.
    EXPECT_EQ(request("GET", "/status").status, 200);
}

TEST_F(UserHelperStart, StopsOnSigtermWithStatusZero) {
    ASSERT_TRUE(startHelper()) << test::readFile(svc.root() + "/../helper.err");
    ASSERT_EQ(::kill(helper, SIGTERM), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(helper, &raw, 0), helper);
    helper = -1;
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
}

TEST_F(UserHelperStart, JournalsItsStart) {
    ASSERT_TRUE(startHelper()) << test::readFile(svc.root() + "/../helper.err");
    // What could be learnt of the engine and the system; no engine is installed here.
    std::string logs;
    for (const auto& e : std::filesystem::directory_iterator(stateDir + "/logs")) logs += test::readFile(e.path());
    EXPECT_NE(logs.find(" info старт ядро=неизвестна"), std::string::npos) << logs;
    EXPECT_NE(logs.find("каналы=lab-quic:quic:198.51.100.10:8443"), std::string::npos) << logs;
}

TEST_F(UserHelperStart, RestoreChannelOutsideTheLabEnds) {
    // The shipped settings: the lab switch is off.
    std::vector<std::string> args{"-defaults", svc.defaultsPath(), "-restore-channel", "lab-quic"};
    // This mode ends by itself, so the helper is run to completion and its exit status and error
    // output are judged; the fixture's pid stays at -1.
    auto r = svc.runHelper(args, kUser, "helper");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("восстановление прежнего канала допускается только в лабораторной миграции владельца"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace velor
