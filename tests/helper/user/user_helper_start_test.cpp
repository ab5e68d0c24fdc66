// A user helper started in a simulated root beside a running system service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/support/paths.h"
#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor {
namespace {

// The unprivileged user the helper runs as, and the expected owner of its socket.
constexpr uid_t kUser = 501;

// The helper binds the update endpoint's fixed port: it gets a network of its
// own, and reaches the service over Unix sockets only.
test::UserHelperHarness::Options ownNetwork() {
    test::UserHelperHarness::Options o;
    o.uid = kUser;
    o.ownNetwork = true;
    return o;
}

// Runs a real service and a real user helper side by side. The service harness is a member and
// exists before SetUp, while the helper object is created only after the root check, and each test
// starts it itself.
class UserHelperStart : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also keeps the test body from running, so user is never used while still
        // null.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service and a helper as another user";
        ASSERT_TRUE(svc.running()) << svc.stderrText();
        user = std::make_unique<test::UserHelperHarness>(svc, ownNetwork());
    }

    bool startHelper() { return user->start(); }
    test::HelperReply request(const std::string& method, const std::string& target) {
        return user->request(method, target);
    }
    // Keeps the keys in the order they were sent. A reply that is not an object is reported here,
    // before a caller looks into it.
    nlohmann::ordered_json status() {
        auto j = user->status();
        EXPECT_TRUE(j.is_object());
        return j;
    }

    // Declared before user, so the helper is destroyed first and never outlives the service it
    // talks to.
    test::ServiceHarness svc;
    std::unique_ptr<test::UserHelperHarness> user;
};

TEST_F(UserHelperStart, AnswersTheCoreRoutesBesideTheService) {
    ASSERT_TRUE(startHelper()) << user->output();
    struct stat st{};
    ASSERT_EQ(::stat(user->socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, kUser);

    auto j = status();
    // The same number of keys that the status JSON test lists by name; both change together.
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
    // The rows share one helper and run in order: autoconnect is switched on and then off, which
    // is why the status after the loop shows false.
    for (const auto& c : cases) {
        test::HelperReply h = request(c.method, c.target);
        EXPECT_EQ(h.status, c.status) << c.method << " " << c.target << ": " << h.body;
        // A null body marks rows where only the status matters; comparing it as a string would not
        // be valid.
        if (c.body) {
            EXPECT_EQ(h.body, c.body) << c.method << " " << c.target;
        }
        // The code must also stand in the raw status line, followed by a space.
        EXPECT_NE(h.statusLine.find(std::to_string(c.status) + " "), std::string::npos) << h.statusLine;
    }
    EXPECT_EQ(status()["autoconnect"], false);

    // A start the service refuses reaches the status line with the service's text.
    test::HelperReply connect = request("POST", "/connect");
    EXPECT_EQ(connect.status, 502);
    EXPECT_FALSE(connect.body.empty());
    // The reply ends with a newline and the status message does not, so one is added before
    // comparing.
    EXPECT_EQ(status()["message"].get<std::string>() + "\n", connect.body);

    // Shows that the start reached the service, so the refusal came from there and not from a
    // check in the helper.
    EXPECT_TRUE(svc.journalHas("daemon", {"команда", "op=start"}));

    // The update service came up with the test build's settings, and its routes are there.
    test::HelperReply updates = request("GET", "/updates/status");
    ASSERT_EQ(updates.status, 200) << updates.body;
    // With exceptions turned off, malformed JSON yields a discarded value, and the checks below
    // fail instead of the parse throwing.
    auto u = nlohmann::json::parse(updates.body, nullptr, false);
    EXPECT_EQ(u.size(), 12u);
    EXPECT_EQ(u["configured"], true);
    EXPECT_EQ(u["error"], "");
    EXPECT_TRUE(std::filesystem::exists(user->stateDir() + "/updates.json"));
    test::HelperReply prepare = request("POST", "/updates/prepare");
    // The update routes exist, but preparing needs a live connection, and the start above was
    // refused.
    EXPECT_EQ(prepare.status, 400);
    EXPECT_EQ(prepare.body,
              "{\"error\":\"проверка обновлений требует действующего соединения и совместимого помощника\"}\n")
        << "not connected";
}

TEST_F(UserHelperStart, SecondHelperForTheSameHomeExits) {
    ASSERT_TRUE(startHelper()) << user->output();
    // It has a network of its own too, so the fixed update port cannot be what stops it; the
    // shared home is.
    test::UserHelperHarness second(svc, ownNetwork());
    EXPECT_FALSE(second.start());
    // The loser ends by itself with status 1 and says why, rather than waiting for the lock.
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_NE(second.output().find("помощник уже запущен"), std::string::npos) << second.output();
    // The first keeps serving on its socket.
    EXPECT_EQ(request("GET", "/status").status, 200);
}

TEST_F(UserHelperStart, StopsOnSigtermWithStatusZero) {
    ASSERT_TRUE(startHelper()) << user->output();
    // A requested stop must end as a normal exit: status 0, not death by the signal.
    EXPECT_EQ(user->stop(SIGTERM), 0);
}

TEST_F(UserHelperStart, JournalsItsStart) {
    ASSERT_TRUE(startHelper()) << user->output();
    // What could be learnt of the engine and the system; no engine is installed here.
    std::string logs;
    // Joined into one text, so an entry is found whatever line it is on.
    for (const auto& line : user->journalLines()) logs += line + "\n";
    EXPECT_NE(logs.find(" info старт ядро=неизвестна"), std::string::npos) << logs;
    // The channel list in the start entry gives id, type, server and port, joined by colons.
    EXPECT_NE(logs.find("каналы=lab-quic:quic:198.51.100.10:8443"), std::string::npos) << logs;
}

TEST_F(UserHelperStart, RestoreChannelOutsideTheLabEnds) {
    // The shipped settings: the lab switch is off.
    std::vector<std::string> args{"-defaults", svc.defaultsPath(), "-restore-channel", "lab-quic"};
    // Run as the unprivileged user and expected to end by itself: with the lab switch off, the
    // option is refused with status 1 and an explanation on standard error.
    auto r = svc.runHelper(args, kUser, "helper", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("восстановление прежнего канала допускается только в лабораторной миграции владельца"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace velor
