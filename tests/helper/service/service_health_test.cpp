// -daemon-health, the channel check behind it, and the order of the one-shot modes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "common/sha256.h"
#include "common/text.h"
#include "buildinfo/settings.h"
#include "helper/service/daemon.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::ServiceHarness;

// Health is checked at three levels: checkMigrationHealth on replies built by hand, -daemon-health
// as a process against a running service, and the same command against OldService, a socket that
// answers with a fixed protocol 8 reply. The channel built here is the former connection that the
// rules look for; the rule table varies its port and the expected id, and the protocol 8 test
// writes the same values into the installed list as JSON. The last test gives command lines that
// name competing or failing modes and tells from the error text which one ran.
Channel legacyChannel() {
    Channel c;
    c.ID = "hy2-de1";
    c.Type = "quic";
    c.Port = 51822;
    c.Server = build::legacyLabServer;
    return c;
}

TEST(MigrationHealth, ChannelRules) {
    Channel legacy = legacyChannel();
    Channel otherPort = legacy;
    otherPort.Port = 443;
    // The other replies are copies of this one with a single trait changed, so each refusal in the
    // table can be traced to that trait. It has to be complete before the copies are taken.
    Reply running;
    running.Version = "10";
    running.Running = true;
    running.Channels = {legacy};
    Reply idle = running;
    idle.Running = false;
    Reply second = running;
    // The list holds one channel, at index 0, so an active index of 1 means that something other
    // than the expected channel is running.
    second.Active = 1;
    Reply empty = running;
    empty.Channels.clear();
    Reply wrongPort = running;
    wrongPort.Channels = {otherPort};
    Reply old = running;
    old.Version = "8";
    old.Channels.clear();  // a protocol-8 service never vouches for its list
    Config legacyList;
    legacyList.Channels = {legacy};

    struct Case {
        const char* what;
        std::string version, id;
        std::optional<Config> legacy;
        Reply res;
        const char* error;  // empty: passes
    };
    // An empty id asks for no channel, which is why the plain check passes although nothing is
    // running. With an id, the service must be running, the active index must fit, and the id and
    // port must both match. Version 8 replies are judged by the separate list instead: without it
    // the check fails even though the service says it is running.
    const std::vector<Case> cases = {
        {"other protocol", "9", "", std::nullopt, running, "несовместимый протокол помощника"},
        {"plain check", "10", "", std::nullopt, idle, ""},
        {"not running", "10", "hy2-de1", std::nullopt, idle, "не восстановлено прежнее подключение"},
        {"running another index", "10", "hy2-de1", std::nullopt, second, "не восстановлено прежнее подключение"},
        {"no channels", "10", "hy2-de1", std::nullopt, empty, "помощник не вернул каналы"},
        {"another port", "10", "hy2-de1", std::nullopt, wrongPort, "прежний вход не совпадает"},
        {"another expected id", "10", "hy2-de2", std::nullopt, running, "прежний вход не совпадает"},
        {"restored", "10", "hy2-de1", std::nullopt, running, ""},
        {"protocol 8 without the closed list", "8", "hy2-de1", std::nullopt, old, "не проверен закрытый прежний список"},
        {"protocol 8 reads the closed list", "8", "hy2-de1", legacyList, old, ""},
    };
    for (const auto& c : cases) {
        auto st = checkMigrationHealth(c.version, c.id, c.legacy, c.res);
        // An error may be read only from a failed result, so success is turned into an empty
        // string, the same value a passing case has in the table.
        EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.what;
    }
}

class DaemonHealth : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service and other users' processes";
    }
};

TEST_F(DaemonHealth, ReportsAsTheInstallerExpects) {
    ServiceHarness svc;
    ASSERT_TRUE(svc.running());
    svc.setConsoleOwner(501);
    const std::string installed = svc.path("/Library/PrivilegedHelperTools/Velor/helper");
    // The digest is taken from the contents of the file at the installed path, not from the
    // program that is running, so a line of text serves as well as an executable.
    test::writeFile(installed, "the installed helper");
    const std::string sum = sha256Hex("the installed helper");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        uid_t uid;
        int status;
        const char* text;  // in standard error
    };
    // Both spellings of a flag occur, the value as the next argument and the value after an equals
    // sign, and both must work. In the last case a bootstrap check of /nowhere would fail if it
    // ran, so status 0 proves that the health check took its place. The channel case fails because
    // a service just started has no connection running.
    const std::vector<Case> cases = {
        {"plain", {"-daemon-health"}, 0, 0, ""},
        {"other protocol", {"-daemon-health", "-expected-helper-version", "9"}, 0, 1, "несовместимый протокол помощника"},
        {"console user as expected", {"-daemon-health", "-expected-console-uid", "501"}, 0, 0, ""},
        {"console user changed", {"-daemon-health", "-expected-console-uid=502"}, 0, 1, "пользователь Mac сменился"},
        {"same executable", {"-daemon-health", "-expected-helper-sha256", sum}, 0, 0, ""},
        {"executable changed", {"-daemon-health", "-expected-helper-sha256", std::string(64, '0')}, 0, 1,
         "прежний помощник изменился"},
        {"legacy channel not running", {"-daemon-health", "-expected-running-channel", "hy2-de1"}, 0, 1,
         "не восстановлено прежнее подключение"},
        {"health check wins over bootstrap check", {"-verify-bootstrap", "/nowhere", "-daemon-health"}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = svc.runHelper(c.args, c.uid);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (*c.text) {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        }
        // Success has to be silent on both streams, not merely free of errors on standard error.
        if (c.status == 0) {
            EXPECT_EQ(r.out + r.err, "");
        }
    }

    // The digest of an executable that is not there cannot match.
    std::filesystem::remove(installed);
    auto missing = svc.runHelper({"-daemon-health", "-expected-helper-sha256", sum});
    EXPECT_EQ(missing.status, 1);
    // The system's own text is expected here, not the one for a changed helper, so a missing
    // executable can be told apart from an altered one.
    EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;
}

// A service of the previous protocol, answering every connection with one fixed reply.
class OldService {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. The checks are EXPECT because the ASSERT macros return from the
    // function and cannot be used in a constructor.
    OldService(const std::string& path, std::string reply) : reply_(std::move(reply)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated whatever
        // its length; a path that does not fit is cut short.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // SOCK_CLOEXEC keeps the listening socket out of the helper processes started while this
        // object lives.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::chmod(path.c_str(), 0666);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] {
            // Clients are served one after another. The request is read once and not looked at, so
            // every question gets the same answer.
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // This is the way out of the loop: the destructor shuts the listening socket down,
                // and accept then fails.
                if (c < 0) return;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // The order matters. The shutdown wakes the thread from accept, the join waits until it has
    // left the loop, and only then is the descriptor closed. Closed earlier, its number could be
    // reused while the thread still calls accept on it.
    ~OldService() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::string reply_;
    std::thread thread_;
};

TEST_F(DaemonHealth, ProtocolEightIsCheckedAgainstTheClosedInstalledList) {
    ServiceHarness::Options o;
    // The harness must not start its own service, because OldService needs the socket path for
    // itself.
    o.start = false;
    ServiceHarness svc(o);
    OldService old(svc.socketPath(), "{\"ok\":true,\"running\":true,\"active\":0,\"version\":\"8\"}\n");
    const std::vector<std::string> args = {"-daemon-health", "-expected-helper-version", "8",
                                           "-expected-running-channel", "hy2-de1"};

    // The list has not been written yet, but the error is about root and not about a missing file.
    // The user id is therefore checked before the list is opened.
    auto asUser = svc.runHelper(args, 501);
    EXPECT_EQ(asUser.status, 1);
    EXPECT_NE(asUser.err.find("проверка прежнего закрытого списка доступна только root"), std::string::npos)
        << asUser.err;

    // As root the check gets as far as the list, and its absence is an error; it does not fall
    // back to trusting the reply's claim to be running.
    auto noList = svc.runHelper(args);
    EXPECT_EQ(noList.status, 1);
    EXPECT_NE(noList.err.find("channels.json"), std::string::npos) << noList.err;

    nlohmann::json legacy = {{"channels",
                              {{{"id", "hy2-de1"},
                                {"name", "lab"},
                                {"type", "quic"},
                                {"server", build::legacyLabServer},
                                {"port", 51822}}}}};
    test::writeFile(svc.path("/Library/PrivilegedHelperTools/Velor/channels.json"), legacy.dump());
    auto restored = svc.runHelper(args);
    EXPECT_EQ(restored.status, 0) << restored.err;

    // Only the list changes, from port 51822 to 51823, while the service keeps giving the same
    // reply. The new verdict can come from nothing but the list.
    legacy["channels"][0]["port"] = 51823;
    test::writeFile(svc.path("/Library/PrivilegedHelperTools/Velor/channels.json"), legacy.dump());
    auto moved = svc.runHelper(args);
    EXPECT_EQ(moved.status, 1);
    EXPECT_NE(moved.err.find("прежний вход не совпадает"), std::string::npos) << moved.err;
}

TEST_F(DaemonHealth, NoServiceMeansNotReady) {
    ServiceHarness::Options o;
    o.start = false;
    ServiceHarness svc(o);
    auto r = svc.runHelper({"-daemon-health"});
    EXPECT_EQ(r.status, 1);
    // The expected text has two parts, the general verdict and the reason behind it, so a failure
    // of another kind would not pass.
    EXPECT_NE(r.err.find("помощник не готов: помощник не установлен"), std::string::npos) << r.err;
}

TEST_F(DaemonHealth, OneShotModesAreDispatchedInOrder) {
    ServiceHarness::Options o;
    o.start = false;
    ServiceHarness svc(o);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        uid_t uid;
        const char* text;
    };
    // Every command line ends with status 1, so only the text shows which mode took it. Where two
    // modes compete, the text belongs to the one that must win. The bootstrap check names b.json
    // although the channels list is missing too, so it has to run before that list is loaded. The
    // last case names no mode and fails on the list itself.
    const std::vector<Case> cases = {
        {"installation wins over the service", {"-daemon", "-install-system-helper"}, 0,
         "запустите помощник из подготовленного нового пакета приложения"},
        {"preflight comes first", {"-migration-phase", "quit-old", "-prepare-current-center-route", "/x"}, 0,
         "preflight: нужны root, ожидаемый UID и SHA256 прежнего helper"},
        {"window action refused to root", {"-migration-ui-action", "quit-new", "-migration-uid", "0"}, 0,
         "недопустимая фаза восстановления окна"},
        {"window action refused off the console", {"-migration-ui-action", "quit-new", "-migration-uid", "501"}, 501,
         "недопустимая фаза восстановления окна"},
        {"service action before the window action", {"-migration-ui-action", "x", "-migration-service-action", "x"},
         0, "неизвестная команда службы миграции"},
        {"bootstrap check", {"-verify-bootstrap", "/x", "-defaults", "/missing"}, 0, "open /x/b.json: no such file or directory"},
        {"channels list of a role", {"-defaults", "/missing/channels.json"}, 0, "список каналов: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = svc.runHelper(c.args, c.uid);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace velor
