// Who may command the service, and how it binds itself to its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::ServiceHarness;

// Sends commands to a service under chosen peer uids and console owners, and checks who is
// answered, who is refused and with which text, and when owner.json appears or goes. Each test
// builds its own harness, so a binding made in one never reaches another; within a test the
// console owner has to be set before the command it should affect. The refusal texts are compared
// whole with the reply's error field, so rewording one in the service means changing it here too.
constexpr const char* kNotConsole = "управление доступно только текущему пользователю Mac";
constexpr const char* kOtherOwner = "помощник принадлежит другому пользователю Mac";
constexpr const char* kAdminOnly = "сброс владельца доступен только администратору";

// A skip in SetUp also keeps the test body from running, so without root no harness is built.
class ServiceAuth : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: connections are made as other users";
    }
};

// Zero reads differently by field: an owner of 0 means no binding, a console of 0 means nobody is
// logged in there, and a peer of 0 is root itself.
struct AuthCase {
    const char* what;
    uint32_t owner;  // 0: unbound
    uid_t console;
    uid_t peer;
    const char* op;
    const char* refusal;  // nullptr: allowed
};

// The rows also pin which refusal wins. The bound owner 501 with 502 at the console hears
// kNotConsole, so the console is judged before the binding; "reboot" from 502 hears kOtherOwner,
// so a refused user does not learn whether an op exists.
TEST_F(ServiceAuth, CommandsAreAuthorizedByPeerConsoleAndOwner) {
    const std::vector<AuthCase> cases = {
        {"root with nobody at the console", 0, 0, 0, "status", nullptr},
        {"root resets while unbound", 0, 0, 0, "reset_owner", nullptr},
        {"user while nobody is at the console", 0, 0, 501, "status", kNotConsole},
        {"user who is not at the console", 0, 502, 501, "status", kNotConsole},
        {"console user, unbound", 0, 501, 501, "status", nullptr},
        {"console user stops, unbound", 0, 501, 501, "stop", nullptr},
        {"console user may not reset", 0, 501, 501, "reset_owner", kAdminOnly},
        {"owner at the console", 501, 501, 501, "dump_engine", nullptr},
        {"owner may not reset either", 501, 501, 501, "reset_owner", kAdminOnly},
        {"another user at the console", 501, 502, 502, "status", kOtherOwner},
        {"another user at the console stops", 501, 502, 502, "stop", kOtherOwner},
        {"owner away from the console", 501, 502, 501, "status", kNotConsole},
        {"root while another user is bound", 501, 502, 0, "dump_engine", nullptr},
        {"unknown op of a refused user", 501, 502, 502, "reboot", kOtherOwner},
    };
    // One service answers all rows of an owner value, so no row may change the binding. A row
    // whose owner is neither 0 nor 501 would be skipped silently; add its value to this list.
    for (uint32_t owner : {0u, 501u}) {
        ServiceHarness::Options o;
        // Started by hand below, so that owner.json is already in place when the service comes up.
        o.start = false;
        ServiceHarness svc(o);
        if (owner != 0) {
            std::filesystem::create_directories(svc.stateDir());
            test::writeFile(svc.stateDir() + "/owner.json", "{\"uid\":" + std::to_string(owner) + "}");
        }
        ASSERT_TRUE(svc.start()) << svc.stderrText();
        for (const auto& c : cases) {
            if (c.owner != owner) continue;
            SCOPED_TRACE(c.what);
            svc.setConsoleOwner(c.console);
            auto ex = svc.commandOp(c.peer, c.op);
            ASSERT_TRUE(ex.replied) << ex.raw;
            if (c.refusal) {
                EXPECT_EQ(ex.reply["ok"], false);
                EXPECT_EQ(ex.reply["error"], c.refusal);
                EXPECT_EQ(ex.reply["version"], "10");
                // A refused user must not learn the channel list from the reply.
                EXPECT_FALSE(ex.reply.contains("channels"));
            } else {
                EXPECT_EQ(ex.reply["ok"], true) << ex.raw;
            }
        }
    }
}

TEST_F(ServiceAuth, RefusalCarriesNothingButTheErrorAndVersion) {
    ServiceHarness svc;
    auto ex = svc.commandOp(501, "status");
    // No console owner was set, so 501 is refused. Comparing the raw text also fixes the field
    // order and the closing newline, and any field added to a refusal fails here.
    EXPECT_EQ(ex.raw,
              "{\"ok\":false,\"error\":\"управление доступно только текущему пользователю Mac\",\"running\":false,"
              "\"active\":0,\"version\":\"10\",\"protected\":false,\"protection_armed\":false}\n");
    EXPECT_FALSE(svc.journalHas("daemon", {"команда"})) << "a refused command is not journalled";
}

// The index is 64 bits wide so that a test can send values beyond 32 bits, and the secret goes out
// unchecked so that malformed ones can be sent too.
nlohmann::json startCommand(const std::string& secret, int64_t index = 0) {
    return {{"op", "start"}, {"index", index}, {"secret", secret}};
}

TEST_F(ServiceAuth, FirstStartWhoseChecksPassBindsTheOwner) {
    ServiceHarness svc;
    svc.setConsoleOwner(501);
    auto first = svc.command(501, startCommand(std::string(48, 'a')));
    ASSERT_TRUE(first.replied);
    // Whatever became of the engine, the caller now owns the service.
    std::string owner = svc.stateDir() + "/owner.json";
    EXPECT_EQ(test::readFile(owner), "{\"uid\":501}");
    struct stat st {};
    ASSERT_EQ(::stat(owner.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the file's owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (first.reply["ok"] == false) {
        EXPECT_TRUE(svc.journalHas("daemon", {" error команда_не_выполнена op=start ошибка="}));
    }
    EXPECT_TRUE(svc.journalHas("daemon", {" info команда op=start канал=0"}));

    // With 502 at the console and a well-formed secret, the binding is the one ground left for
    // refusal.
    svc.setConsoleOwner(502);
    auto other = svc.command(502, startCommand(std::string(48, 'b')));
    EXPECT_EQ(other.reply["error"], kOtherOwner);
    EXPECT_EQ(test::readFile(owner), "{\"uid\":501}");

    // The binding survives a restart.
    EXPECT_EQ(svc.stop(), 0);
    ASSERT_TRUE(svc.start());
    EXPECT_EQ(svc.commandOp(502, "status").reply["error"], kOtherOwner);

    // Only root lifts it.
    auto reset = svc.commandOp(0, "reset_owner");
    EXPECT_EQ(reset.reply["ok"], true) << reset.raw;
    EXPECT_FALSE(std::filesystem::exists(owner));
    // Same peer and console as in the refusal above; only the removed binding differs.
    EXPECT_EQ(svc.commandOp(502, "status").reply["ok"], true);
}

// A start from root binds whoever is at the console, not uid 0. With nobody there it is refused
// and no file is written.
TEST_F(ServiceAuth, RootStartBindsTheConsoleUserOrNobody) {
    ServiceHarness svc;
    auto nobody = svc.command(0, startCommand(std::string(64, 'c')));
    EXPECT_EQ(nobody.reply["error"], "для профиля нужен пользователь Mac");
    EXPECT_FALSE(std::filesystem::exists(svc.stateDir() + "/owner.json"));

    svc.setConsoleOwner(503);
    (void)svc.command(0, startCommand(std::string(64, 'c')));
    EXPECT_EQ(test::readFile(svc.stateDir() + "/owner.json"), "{\"uid\":503}");
}

TEST_F(ServiceAuth, StartChecksComeBeforeTheBinding) {
    // Must outlive the cases, which keep pointers into its text.
    const std::string badSecret = "повреждён пароль локального управления";
    struct Case {
        const char* what;
        nlohmann::json cmd;
        const char* error;  // nullptr: the checks pass
    };
    // Lengths 47, 49 and 130 are refused while 48 and 128 pass. Indexes 0 and 1 exist, so 2 is the
    // first past the end; 4294967296 is 2^32, which cut to 32 bits would become the valid index 0.
    // A null "config" is refused like an object: the key's presence counts, not its value.
    const std::vector<Case> cases = {
        {"47 digits", startCommand(std::string(47, 'a')), badSecret.c_str()},
        {"49 digits", startCommand(std::string(49, 'a')), badSecret.c_str()},
        {"130 digits", startCommand(std::string(130, 'a')), badSecret.c_str()},
        {"not hexadecimal", startCommand(std::string(47, 'a') + "g"), badSecret.c_str()},
        {"no secret", nlohmann::json{{"op", "start"}, {"index", 0}}, badSecret.c_str()},
        {"custom settings", nlohmann::json{{"op", "start"}, {"index", 0}, {"config", nlohmann::json::object()},
                                           {"secret", std::string(48, 'a')}},
         "произвольные настройки сетевого модуля запрещены"},
        {"null settings", nlohmann::json{{"op", "start"}, {"index", 0}, {"config", nullptr},
                                         {"secret", std::string(48, 'a')}},
         "произвольные настройки сетевого модуля запрещены"},
        {"negative index", startCommand(std::string(48, 'a'), -1), "канал не найден"},
        {"index past the list", startCommand(std::string(48, 'a'), 2), "канал не найден"},
        {"index past 32 bits", startCommand(std::string(48, 'a'), 4294967296LL), "канал не найден"},
        {"48 mixed-case digits", startCommand(std::string(24, 'A') + std::string(24, 'f')), nullptr},
        {"128 digits", startCommand(std::string(128, '0'), 1), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh service per case, since a start that passes leaves a binding that would hide
        // whether the next one made its own.
        ServiceHarness svc;
        svc.setConsoleOwner(501);
        auto ex = svc.command(501, c.cmd);
        ASSERT_TRUE(ex.replied) << ex.raw;
        bool bound = std::filesystem::exists(svc.stateDir() + "/owner.json");
        if (c.error) {
            EXPECT_EQ(ex.reply["ok"], false);
            EXPECT_EQ(ex.reply["error"], c.error);
            EXPECT_FALSE(bound);
        } else {
            // The start may still fail later for another reason, so only the secret's error is
            // ruled out, and the binding shows that the checks passed. The default covers a reply
            // with no error field.
            EXPECT_NE(ex.reply.value("error", ""), badSecret);
            EXPECT_TRUE(bound) << ex.raw;
        }
    }
}

// With no engine running, select is an error and is journalled as a failed command, while stop
// succeeds because its result already holds.
TEST_F(ServiceAuth, SelectAndStopNeedNoEngineToAnswer) {
    ServiceHarness svc;
    svc.setConsoleOwner(501);
    auto sel = svc.command(501, nlohmann::json{{"op", "select"}, {"index", 1}});
    EXPECT_EQ(sel.reply["error"], "ядро не запущено");
    EXPECT_TRUE(svc.journalHas("daemon", {" error команда_не_выполнена op=select ошибка=\"ядро не запущено\""}));
    auto stop = svc.commandOp(501, "stop");
    EXPECT_EQ(stop.reply["ok"], true) << stop.raw;
    EXPECT_EQ(stop.reply["running"], false);
}

}  // namespace
}  // namespace velor
