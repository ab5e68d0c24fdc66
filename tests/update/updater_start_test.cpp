// Start-up of the update service: the build settings, updates.json, the
// random source, the fixed port (in namespaces of their own) and the save.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/base64.h"
#include "helper/journal.h"
#include "helper/update/update.h"
#include "helper/update/updater.h"
#include "tests/support/http_client.h"
#include "tests/support/http_request.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/release_maker.h"
#include "tests/update/updater_support.h"

namespace velor {
namespace {

const SysTime kStartNow = SysTime(std::chrono::seconds(1'800'000'000));  // 2027-01-15 08:00 UTC
// The first-start test compares this with the saved file byte for byte, so the order of the fields
// and the absence of spaces count. Minute 340 comes from the random bytes that test queues;
// everything else is the state of a service that has never had a policy.
const std::string kZeroState =
    R"({"revision":0,"schedule":{"minute":340,"day":""},"policy":{"schema":0,"revision":"","target_build":0,"required":false,"version":"","notice":"","paused":false,"configured":false},"auto_update":false})";

// Takes the lock only for the length of the call and returns the status by value, so tests can
// compare it field by field afterwards. A caller that already holds u.mu would be locking it a
// second time, so the tests that read fields directly do so after, or in a scope apart from, their
// statusOf calls.
nlohmann::json statusOf(AppUpdater& u) {
    std::lock_guard lk(u.mu);
    return u.statusLocked();
}

TEST(UpdateConfiguration, TheBuildSettingsAreChecked) {
    // 32 bytes make 44 base64 characters ending in one "=", and substr(0, 43) below cuts off just
    // that sign. The keys of 31 and 33 bytes also encode to 44 characters, with two signs and with
    // none, so the length of the text cannot tell the three apart: only the decoded size can.
    const std::string key32 = base64Encode(std::string(32, 'k'));
    struct Case {
        const char* name;
        std::string key, origin, build;
        // Also chooses the branch in the loop below: with nullptr the settings must be accepted
        // and wantOrigin is read, otherwise the message must match exactly and wantOrigin stays
        // unread, which is why those rows leave it nullptr.
        const char* want;         // the error, or nullptr
        const char* wantOrigin;   // on success
    } cases[] = {
        {"this build's settings", build::updatePublicKey, build::updateCDNOrigin, build::updateBuild, nullptr,
         "https://updates.test.velor.example"},
        {"a scheme in capitals", key32, "HTTPS://updates.example", "1", nullptr, "https://updates.example"},
        {"an IP host", key32, "https://192.0.2.1", "9999", nullptr, "https://192.0.2.1"},
        {"an IPv6 host", key32, "https://[2001:db8::1]", "9999", nullptr, "https://[2001:db8::1]"},
        {"no key", "", "https://h", "1", "ключ подписанных обновлений пока не настроен", nullptr},
        {"a key of 31 bytes", base64Encode(std::string(31, 'k')), "https://h", "1",
         "ключ подписанных обновлений пока не настроен", nullptr},
        {"a key of 33 bytes", base64Encode(std::string(33, 'k')), "https://h", "1",
         "ключ подписанных обновлений пока не настроен", nullptr},
        {"a key without its padding", key32.substr(0, 43), "https://h", "1",
         "ключ подписанных обновлений пока не настроен", nullptr},
        {"a trailing slash", key32, "https://h/", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"a port", key32, "https://h:443", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"user information", key32, "https://u@h", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"plain http", key32, "http://h", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"no host", key32, "https://", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"a query", key32, "https://h?x=1", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"a fragment", key32, "https://h#f", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"a path", key32, "https://h/app", "1", "источник подписанных обновлений пока не настроен", nullptr},
        {"an IPv6 host with a port", key32, "https://[::1]:443", "1",
         "источник подписанных обновлений пока не настроен", nullptr},
        {"build 012", key32, "https://h", "012", "неподдерживаемый номер версии приложения", nullptr},
        {"build 0", key32, "https://h", "0", "неподдерживаемый номер версии приложения", nullptr},
        {"build 10000", key32, "https://h", "10000", "неподдерживаемый номер версии приложения", nullptr},
        {"build +1", key32, "https://h", "+1", "неподдерживаемый номер версии приложения", nullptr},
    };
    for (const auto& c : cases) {
        UpdateSettings s;
        s.publicKey = c.key;
        s.origin = c.origin;
        s.build = c.build;
        auto got = updateConfiguration(s);
        if (!c.want) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            EXPECT_EQ(got->origin, c.wantOrigin) << c.name;
            // The accepted key is the decoded one, 32 raw bytes rather than the 44 characters of
            // its base64 text.
            EXPECT_EQ(got->key.size(), 32u) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message, c.want) << c.name;
        }
    }
}

// Holds the provider's answer to reports until opened, so that a test sees the
// state start-up left before the awareness loop's first report changes it.
struct ReportGate {
    // Installs itself as the provider's answer, so it has to be built before initUpdates starts
    // the loop that reports. A call that arrives early waits inside the answer; once opened stays
    // true, later calls pass straight through with policy "1".
    explicit ReportGate(test::SeamProvider& p) {
        p.answer = [this](const test::SeamProvider::Call&) -> Result<std::string> {
            std::unique_lock lk(m);
            // The predicate covers both a wake-up without cause and a call that comes after
            // open(): in the second case the wait returns at once instead of waiting for a
            // notification that has already gone by.
            cv.wait(lk, [&] { return opened; });
            return test::SeamProvider::policyReply("1");
        };
    }
    // A failed ASSERT returns from the test before its own open(), and one test never calls it at
    // all. Without this a report still held in the answer would wait for good.
    ~ReportGate() { open(); }
    void open() {
        // The flag changes under the same mutex the waiter checks it with. Otherwise the change
        // could fall between the waiter's check and its sleep, and the notification would be lost.
        std::lock_guard lk(m);
        opened = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
};

// Start-ups that end before the port is asked for.
TEST(UpdateStart, FailuresBeforeListeningLeaveTheServiceUnconfigured) {
    struct Case {
        const char* name;
        // Gets both the seams and the environment because the cases fail in different places: the
        // settings are changed in the seams, the random failures in env.random. Those pick their
        // draw by its size, 2 bytes for the minute and 32 for the capability.
        std::function<void(UpdateSeams&, test::UpdaterEnv&)> arrange;
        const char* want;
    } cases[] = {
        {"a bad key", [](UpdateSeams& s, test::UpdaterEnv&) { s.settings.publicKey = "x"; },
         "ключ подписанных обновлений пока не настроен"},
        {"an origin with a port", [](UpdateSeams& s, test::UpdaterEnv&) { s.settings.origin = "https://h:8443"; },
         "источник подписанных обновлений пока не настроен"},
        {"build 012", [](UpdateSeams& s, test::UpdaterEnv&) { s.settings.build = "012"; },
         "неподдерживаемый номер версии приложения"},
        {"no random bytes for the minute",
         [](UpdateSeams&, test::UpdaterEnv& e) { e.random.failWhen = [](size_t n) { return n == 2; }; },
         "не удалось подготовить проверку обновлений"},
        {"no random bytes for the capability",
         [](UpdateSeams&, test::UpdaterEnv& e) { e.random.failWhen = [](size_t n) { return n == 32; }; },
         "не удалось защитить проверку обновлений"},
    };
    for (const auto& c : cases) {
        test::UpdaterEnv env;
        // Must be in place before initUpdates: an accepted report clears the last error, and
        // without the gate it could do so before the status is read below.
        ReportGate gate(env.provider);
        UpdateSeams s = env.seams();
        c.arrange(s, env);
        // Set after arrange, so that the start-up draws from the environment's source with the
        // case's failWhen already in it.
        s.random = env.random.source();
        initUpdates(env.app, s);
        ASSERT_TRUE(env.app.updates) << c.name;
        auto st = statusOf(*env.app.updates);
        EXPECT_EQ(st["configured"], false) << c.name;
        EXPECT_EQ(st["error"], c.want) << c.name;
        // The state is saved only once the port is held, so a start-up that ends this early must
        // leave no file behind.
        EXPECT_FALSE(std::filesystem::exists(env.statePath())) << c.name;
        // The awareness loop runs all the same; its accepted report clears the
        // last error, but a permission request still says why it fails.
        EXPECT_TRUE(env.provider.waitCalls(1)) << c.name;
        gate.open();
        // The result is dropped on purpose of the next line: that one repeats the comparison and,
        // when the wait ran out, prints the error that was still there together with the case's
        // name.
        test::within(std::chrono::seconds(5), [&] { return statusOf(*env.app.updates)["error"] == ""; });
        EXPECT_EQ(statusOf(*env.app.updates)["error"], "") << c.name;
        // The reason for the failed start is kept apart from the status's last error: the status
        // now shows "", yet the permission request is still refused with the start-up message.
        auto reply = env.app.updates->prepare(true);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().message, c.want) << c.name;
    }
}

TEST(UpdateStart, ACorruptFileIsLeftUntouched) {
    // The rows go from wrong values to wrong types to text that is no object at all. Minute 1440
    // is the first one past the day, whose last is 1439. The single space matters as well: a file
    // with only blanks in it counts as damaged, unlike a missing file, which gives a fresh state.
    const char* files[] = {
        R"({"revision":0,"schedule":{"minute":1440,"day":""}})",
        R"({"revision":0,"schedule":{"minute":-1,"day":""}})",
        R"({"schedule":{"minute":1.5}})",
        R"({"schedule":"x"})",
        R"({"revision":-1})",
        R"({"revision":"1"})",
        "[]",
        "{",
        " ",
    };
    for (const char* text : files) {
        test::UpdaterEnv env;
        test::writeFile(env.statePath(), text);
        // Signed out: no accepted report writes the file meanwhile.
        initUpdates(env.app, env.seams(false));
        auto st = statusOf(*env.app.updates);
        EXPECT_EQ(st["configured"], false) << text;
        EXPECT_EQ(st["error"], "повреждено сохранённое разрешение обновления") << text;
        // A damaged file must survive byte for byte. Writing the defaults over it would lose
        // whatever permission it held and hide the damage at the next start.
        EXPECT_EQ(test::readFile(env.statePath()), text);
    }
}

// --- on the fixed port, each in a namespace of its own ---

std::optional<test::HttpReply> ask(const std::string& request) {
    // The empty result stands for a failed connection, a failed send and an unreadable reply
    // alike, so callers assert that there is a reply before they look at its status.
    int fd = test::connectTCP(kUpdatePort);
    if (fd < 0) return std::nullopt;
    auto r = test::sendAll(fd, request) ? test::readReply(fd) : std::nullopt;
    ::close(fd);
    return r;
}

// The HEAD check below cuts the Connection line out by its exact text and its length of 19
// characters, so a change to that line here has to be made there too.
std::string feedRequest(const std::string& capability, const std::string& method = "GET") {
    return method + " /appcast.xml HTTP/1.1\r\nHost: 127.0.0.1:40483\r\nX-Velor-Update-Session: " + capability +
           "\r\nConnection: close\r\n\r\n";
}

TEST(UpdateStartOnThePort, FirstStartWritesTheStateAndServes) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  // The clock comes before the environment because objects are destroyed in
                  // reverse: the service's loops, which sleep on this clock, are gone with env
                  // before the clock is uninstalled.
                  ManualClock clock(kStartNow);
                  ScopedClock installed(clock);
                  test::UpdaterEnv env;
                  // The bytes are queued in the order in which start-up draws them: 16, then 2,
                  // then 32. One more draw in between would shift the rest, and both the expected
                  // minute and the expected capability would change.
                  for (int i = 0; i < 16; ++i) env.random.push({0});  // the instance
                  env.random.push({0x12, 0x34});                       // the minute: 0x1234 % 1440 = 340
                  for (int i = 0; i < 32; ++i) env.random.push({0xab});  // the capability
                  initUpdates(env.app, env.seams(false));  // signed out: only the schedule makes a check due
                  auto u = env.app.updates;
                  ASSERT_TRUE(u);
                  auto st = statusOf(*u);
                  EXPECT_EQ(st["configured"], true);
                  EXPECT_EQ(st["error"], "");
                  EXPECT_EQ(test::readFile(env.statePath()), kZeroState);
                  struct stat sb {};
                  ASSERT_EQ(::stat(env.statePath().c_str(), &sb), 0);
                  // The mask drops the file type bits from st_mode and leaves the permissions:
                  // read and write for the owner, nothing for anyone else.
                  EXPECT_EQ(sb.st_mode & 0777, 0600u);
                  // The capability is the 32 drawn bytes in lower-case hex, two characters for
                  // each byte, so 32 times 0xab gives "ab" 32 times, 64 characters in all.
                  std::string capability;
                  for (int i = 0; i < 32; ++i) capability += "ab";
                  EXPECT_EQ(u->capability, capability);

                  // The capability is right, but no permission request has been made yet, so there
                  // is no feed to give: 503 asks the client to try the check again rather than
                  // refusing it.
                  auto noPermission = ask(feedRequest(capability));
                  ASSERT_TRUE(noPermission);
                  EXPECT_EQ(noPermission->status, 503);
                  EXPECT_EQ(noPermission->body, "повторите проверку обновлений\n");
                  // As long as the real capability, so it is refused for its value and not its
                  // length. There is no permission here either, and still the answer is 401: the
                  // capability is judged first.
                  auto wrong = ask(feedRequest(std::string(64, 'f')));
                  ASSERT_TRUE(wrong);
                  EXPECT_EQ(wrong->status, 401);

                  // HEAD reaches the handler, and its 405 goes without a body and
                  // ends the connection: the request behind it is not read.
                  int fd = test::connectTCP(kUpdatePort);
                  ASSERT_GE(fd, 0);
                  std::string head = feedRequest(capability, "HEAD");
                  // Without this header HTTP/1.1 keeps the connection open by default, so if it
                  // closes after the reply, that is the server's decision and not the client's
                  // wish.
                  head.erase(head.find("Connection: close\r\n"), 19);
                  // Both requests go out in one send, so the GET is already behind the HEAD when
                  // the server answers. If it were read, its reply would be the 503 seen above,
                  // which is what the check for "HTTP/1.1 503" looks for.
                  ASSERT_TRUE(test::sendAll(fd, head + feedRequest(capability)));
                  std::string all;
                  char buf[4096];
                  // Reads until the peer closes, since only the whole stream can show that nothing
                  // follows the first reply. The last check below then wants it to end right after
                  // the four characters of the blank line that closes the headers.
                  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
                  ::close(fd);
                  EXPECT_EQ(all.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << all;
                  EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << all;
                  EXPECT_EQ(all.find("запрос запрещён"), std::string::npos) << "no body after the HEAD reply";
                  EXPECT_EQ(all.find("HTTP/1.1 503"), std::string::npos) << all;
                  EXPECT_EQ(all.size(), all.find("\r\n\r\n") + 4) << all;

                  // The first tick, 60 s after start, makes today's check due (the minute is past, no jitter).
                  clock.waitForSleepers(2);  // the schedule and the awareness loop
                  clock.advance(std::chrono::seconds(60));
                  // The tick runs on the service's own thread, so after the advance the result has
                  // to be polled for in real time.
                  EXPECT_TRUE(test::within(std::chrono::seconds(5), [&] { return statusOf(*u)["due"] == true; }));
                  EXPECT_NE(test::readFile(env.statePath()).find("\"day\":\"2027-01-15\""), std::string::npos);
              }),
              0);
}

// The production seams but the service's status.
UpdateSeams statusOnly(test::UpdaterEnv& env) {
    // All the other seams keep their defaults, the random source among them. The restart test
    // needs that: with queued bytes two starts could draw the same capability.
    UpdateSeams s;
    s.status = env.service.probe();
    return s;
}

TEST(UpdateStartOnThePort, ARestartMakesANewCapabilityAndKeepsTheDay) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  ManualClock clock(kStartNow);
                  ScopedClock installed(clock);
                  // Declared outside the block below, so the directory outlives the first service
                  // and the second one finds the file it left.
                  test::TempDir dir;
                  // The day is the clock's own today and minute 100 is already past at 08:00, so
                  // this is the state after today's check was made due. The other values differ
                  // from the defaults, so a field lost in loading shows up in the status.
                  const std::string state =
                      R"({"revision":7,"schedule":{"minute":100,"day":"2027-01-15"},"policy":{"schema":1,"revision":"7","target_build":14,"required":true,"version":"0.2","notice":"","paused":false,"configured":true},"auto_update":true})";
                  test::writeFile(dir / "updates.json", state);
                  std::string first;
                  {
                      // The block ends the first environment, and its service with it, before the
                      // second start asks for the same fixed port.
                      test::UpdaterEnv env;
                      env.app.stateDir = dir.path();
                      initUpdates(env.app, statusOnly(env));
                      first = env.app.updates->capability;
                      auto st = statusOf(*env.app.updates);
                      EXPECT_EQ(st["configured"], true);
                      EXPECT_EQ(st["auto_update"], true);
                      EXPECT_EQ(st["target_build"], 14);
                      EXPECT_EQ(st["required"], true);
                      EXPECT_EQ(test::readFile(dir / "updates.json"), state) << "written back as it was";
                  }
                  test::UpdaterEnv env;
                  env.app.stateDir = dir.path();
                  initUpdates(env.app, statusOnly(env));
                  auto u = env.app.updates;
                  ASSERT_EQ(u->capability.size(), 64u);
                  EXPECT_NE(u->capability, first);
                  auto old = ask(feedRequest(first));
                  ASSERT_TRUE(old);
                  EXPECT_EQ(old->status, 401) << "the capability of the earlier start";
                  clock.waitForSleepers(2);
                  clock.advance(std::chrono::seconds(60));
                  // Both loops asleep again means that the tick has run to its end. Without this
                  // wait "due" could be read as false merely because the tick had not got to it
                  // yet.
                  clock.waitForSleepers(2);
                  EXPECT_EQ(statusOf(*u)["due"], false) << "today's check was made due before the restart";
                  // The schedule and the revision are read straight from the service, so the lock
                  // is taken here, after the last statusOf, which takes it itself.
                  std::lock_guard lk(u->mu);
                  EXPECT_EQ(u->schedule, (UpdateSchedule{100, "2027-01-15"}));
                  EXPECT_EQ(u->revision, 7u);
              }),
              0);
}

// The namespaces the tests run in hand out local ports as the Mac does, from
// 49152 up: the near end of a connection never holds the fixed port by
// chance, which this machine's own range (from 32768) would allow.
TEST(UpdateStartOnThePort, NoConnectionsNearEndHoldsIt) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  EXPECT_EQ(test::readFile("/proc/sys/net/ipv4/ip_local_port_range"), "49152\t65535\n");
                  // Port 0 lets the kernel choose, so the number has to be asked for with
                  // getsockname afterwards.
                  auto server = http::listenTCP("127.0.0.1", 0);
                  ASSERT_TRUE(server) << server.error().message;
                  sockaddr_in a{};
                  socklen_t len = sizeof a;
                  ASSERT_EQ(::getsockname(*server, reinterpret_cast<sockaddr*>(&a), &len), 0);
                  EXPECT_GE(ntohs(a.sin_port), 49152) << "a listener's own choice too";
                  for (int i = 0; i < 64; ++i) {
                      int c = test::connectTCP(ntohs(a.sin_port));
                      ASSERT_GE(c, 0);
                      sockaddr_in near{};
                      // getsockname writes the size of the address back into len, so it is set
                      // anew before each call.
                      len = sizeof near;
                      ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&near), &len), 0);
                      ASSERT_GE(ntohs(near.sin_port), 49152);
                      ::close(c);
                  }
                  ::close(*server);
              }),
              0);
}

TEST(UpdateStartOnThePort, APortTakenLeavesTheServiceUnconfigured) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  auto taken = http::listenTCP(kUpdateAddress, kUpdatePort);
                  ASSERT_TRUE(taken) << taken.error().message;
                  test::UpdaterEnv env;
                  // Keeps the first accepted report from clearing the "port taken" error before
                  // the status is read.
                  ReportGate gate(env.provider);
                  initUpdates(env.app, env.seams());
                  auto st = statusOf(*env.app.updates);
                  EXPECT_EQ(st["configured"], false);
                  EXPECT_EQ(st["error"], "порт проверки обновлений занят");
                  EXPECT_FALSE(std::filesystem::exists(env.statePath()));
                  EXPECT_TRUE(env.provider.waitCalls(1)) << "the awareness loop still runs";
                  ::close(*taken);
              }),
              0);
}

// The update port, held by a process of another user until released.
class PortOfAnotherUser {
public:
    // Works with two pipes. Over "ready" the child sends one byte that says whether it is
    // listening; "hold" never carries data, and closing its parent end is the signal to exit. The
    // constructor returns only after the byte has come, so held() is settled by then. If a pipe
    // cannot be made, held_ stays false and pid_ stays -1.
    explicit PortOfAnotherUser(uid_t uid) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls: the parent may be threaded.
            ::close(ready[0]);
            ::close(hold[1]);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups, so the user comes last.
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;  // past the closed connections of an earlier round, as servers do
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kUpdatePort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            char ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0;
            (void)!::write(ready[1], &ok, 1);
            // Nothing is ever written to this pipe. The read returns when the parent closes its
            // end, which also happens when the parent dies, so the child does not outlive the
            // test.
            char c;
            (void)!::read(hold[0], &c, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        char ok = 0;
        // The parent has closed its own copy of the writing end, so a child that exits before
        // reporting, for example with code 3, ends the read with 0 bytes instead of leaving it
        // waiting. After a failed fork pid_ is -1 and the read is not tried at all.
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        hold_ = hold[1];
    }
    ~PortOfAnotherUser() { release(); }
    // A copy would share the child and the pipe end, and both objects would close the one and wait
    // for the other.
    PortOfAnotherUser(const PortOfAnotherUser&) = delete;
    PortOfAnotherUser& operator=(const PortOfAnotherUser&) = delete;

    bool held() const { return held_; }
    // Ends the process, and with it its listener.
    void release() {
        // The pipe is closed before the wait, because the child exits only on that signal and
        // waitpid would otherwise not return. Once it has, the port is free for the next bind.
        // Setting both fields to -1 makes a second call, such as the destructor's, do nothing.
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool held_ = false;
};

// The provider's answers: the sample release to a check, policy "1" to the rest.
Result<std::string> releaseOrPolicy(const test::SeamProvider::Call& call) {
    // Only the start of the path is compared, so whatever follows it, such as a query, does not
    // matter. The release is dated with now() at the time of the call, which is the manual clock's
    // time in the tests that install one.
    if (call.path.rfind("/v1/app-updates/macos", 0) == 0) return test::releaseMetadata(test::sampleRelease(), now()).dump();
    return test::SeamProvider::policyReply("1");
}

// Another user's program holds the port at start-up (as another user's helper
// does under fast user switching) and lets it go later: the port is tried
// again, and the service becomes configured without a restart. While the port
// is not its own, no reply hands out the capability.
TEST(UpdateStartOnThePort, APortFreedLaterIsTakenAtTheNextTry) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  struct Case {
                      const char* name;
                      bool tick;  // the schedule's tick tries first, else the permission request
                  } cases[] = {{"a permission request", false}, {"a schedule tick", true}};
                  for (const auto& c : cases) {
                      ManualClock clock(kStartNow);
                      ScopedClock installed(clock);
                      PortOfAnotherUser other(1001);
                      ASSERT_TRUE(other.held()) << c.name;
                      test::UpdaterEnv env;
                      env.provider.answer = releaseOrPolicy;
                      initUpdates(env.app, env.seams());
                      auto u = env.app.updates;
                      http::Router router;
                      registerUpdateRoutes(env.app, router);
                      auto prepare = [&] { return router.dispatch(test::makeRequest("POST", "/updates/prepare")); };

                      // Asked twice, because each request tries the port anew: a failed try must
                      // leave the service unconfigured, with the same refusal, and ready for
                      // another.
                      for (int i = 0; i < 2; ++i) {
                          auto refused = prepare();
                          EXPECT_EQ(refused.status, 400) << c.name;
                          EXPECT_EQ(refused.body, "{\"error\":\"порт проверки обновлений занят\"}\n") << c.name;
                          EXPECT_EQ(statusOf(*u)["configured"], false) << c.name;
                      }
                      if (c.tick) {
                          clock.waitForSleepers(2);  // the schedule and the awareness loop
                          clock.advance(std::chrono::seconds(60));
                          // Waits for the tick to finish its failed try, so that the status below
                          // is the one after it and the next advance starts from sleeping loops.
                          clock.waitForSleepers(2);
                          EXPECT_EQ(statusOf(*u)["configured"], false) << c.name << ": the port is still taken";
                      }
                      other.release();
                      // In this case the tick alone must take the port, before any request. In the
                      // other case nothing happens between the release and the prepare below, so
                      // the request itself has to take it.
                      if (c.tick) {
                          clock.advance(std::chrono::seconds(60));
                          EXPECT_TRUE(test::within(std::chrono::seconds(5),
                                                   [&] { return statusOf(*u)["configured"] == true; }))
                              << c.name;
                      }
                      auto granted = prepare();
                      ASSERT_EQ(granted.status, 200) << c.name << ": " << granted.body;
                      auto reply = nlohmann::json::parse(granted.body);
                      EXPECT_EQ(reply["capability"], u->capability) << c.name;
                      auto st = statusOf(*u);
                      EXPECT_EQ(st["configured"], true) << c.name;
                      EXPECT_EQ(st["error"], "") << c.name;
                      EXPECT_NE(test::readFile(env.statePath()), "") << c.name << ": saved as at start-up";
                      // The same request got 503 in the first-start test. Here the prepare has
                      // granted a permission, so the feed is served.
                      auto fed = ask(feedRequest(u->capability));
                      ASSERT_TRUE(fed) << c.name;
                      EXPECT_EQ(fed->status, 200) << c.name << ": the listener is the service's own";
                  }
              }),
              0);
}

TEST(UpdateStartOnThePort, AFailedSaveClosesTheListener) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  test::UpdaterEnv env;
                  // A directory at the path cannot be replaced by a file, so the start gets as far
                  // as holding the port and then fails at the save.
                  std::filesystem::create_directory(env.statePath());  // read as empty, never written
                  initUpdates(env.app, env.seams(false));
                  auto st = statusOf(*env.app.updates);
                  EXPECT_EQ(st["configured"], false);
                  EXPECT_EQ(st["error"], "не удалось сохранить настройки обновлений");
                  EXPECT_EQ(env.app.updates->capability.size(), 64u) << "made, but nothing serves it";
                  // Listening here, while the service object still exists, proves that the failed
                  // save closed the socket itself and did not leave that to the destructor.
                  auto again = http::listenTCP(kUpdateAddress, kUpdatePort);
                  EXPECT_TRUE(again) << "the port is free again";
                  if (again) ::close(*again);
              }),
              0);
}

}  // namespace
}  // namespace velor

namespace velor {
namespace {

TEST(UpdateStartOnThePort, ALinkOrAPipeInPlaceOfTheFileIsNeitherFollowedNorWaitedOn) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  for (const char* kind : {"link", "pipe"}) {
                      test::UpdaterEnv env;
                      std::string elsewhere = env.dir / "elsewhere.json";
                      // Valid state with a revision other than 0: if the service read it through
                      // the link, it would load without an error and show up as 9 in the revision
                      // check below.
                      const std::string precious = R"({"revision":9,"schedule":{"minute":5,"day":""}})";
                      test::writeFile(elsewhere, precious);
                      // The link tests that nothing is read or written at its target. The pipe
                      // tests for waiting: a plain open for reading blocks until a writer comes,
                      // and none ever does here, so initUpdates would hang.
                      if (std::string(kind) == "link")
                          ASSERT_EQ(::symlink(elsewhere.c_str(), env.statePath().c_str()), 0);
                      else
                          ASSERT_EQ(::mkfifo(env.statePath().c_str(), 0600), 0);
                      initUpdates(env.app, env.seams(false));
                      auto u = env.app.updates;
                      auto st = statusOf(*u);
                      EXPECT_EQ(st["configured"], true) << kind << ": read as a missing file";
                      {
                          std::lock_guard lk(u->mu);
                          EXPECT_EQ(u->revision, 0u) << kind << ": nothing read through it";
                      }
                      struct stat sb {};
                      // lstat looks at the entry itself. With stat a link still in place would be
                      // followed to elsewhere.json, a regular file, and the check would pass
                      // wrongly.
                      ASSERT_EQ(::lstat(env.statePath().c_str(), &sb), 0);
                      EXPECT_TRUE(S_ISREG(sb.st_mode)) << kind << ": replaced by the state file";
                      EXPECT_EQ(test::readFile(elsewhere), precious) << kind << ": nothing written through it";
                      // The tasks are stopped first, then both references are dropped, the
                      // application's and this one. While either is left the service lives on and
                      // the next round finds its port taken.
                      u->stopTasks();
                      env.app.updates.reset();
                      u.reset();  // closes the port for the next round
                  }
              }),
              0);
}

}  // namespace
}  // namespace velor

namespace velor {
namespace {

// This process's listening socket on 127.0.0.1:port; -1 when it has none.
int ownListenerOn(uint16_t port) {
    // Each entry is named after a descriptor number. Files, pipes and the directory being read are
    // listed as well; the socket calls fail on them and they are passed over.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int listening = 0;
        socklen_t n = sizeof listening;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The local port alone would not do, since connections accepted by a listener share it.
        // SO_ACCEPTCONN is set only on the socket that listens.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        if (ntohs(a.sin_port) == port && a.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return fd;
    }
    return -1;
}

// The endpoint's accept loop ends by itself (its socket shut down under it):
// the port is no longer the service's, so no capability goes out for it and
// the journal says why, until the port is the service's own again.
TEST(UpdateStartOnThePort, AListenerThatEndsGivesThePortUpUntilItIsTakenAgain) {
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  test::UpdaterEnv env;
                  // Opened before initUpdates, so that the service has the journal from the start
                  // and the loss of the port can be read back from it.
                  env.app.log = Journal::open(env.dir / "logs", "helper");
                  env.provider.answer = releaseOrPolicy;
                  initUpdates(env.app, env.seams());
                  auto u = env.app.updates;
                  ASSERT_TRUE(u);
                  ASSERT_EQ(statusOf(*u)["configured"], true);
                  auto journal = [&] { return test::readFile(env.app.log->openPath()); };
                  http::Router router;
                  registerUpdateRoutes(env.app, router);
                  auto prepare = [&] { return router.dispatch(test::makeRequest("POST", "/updates/prepare")); };

                  int fd = ownListenerOn(kUpdatePort);
                  ASSERT_GE(fd, 0);
                  // The socket is shut down, not closed: its accept loop wakes up and ends, while
                  // the descriptor remains the service's to close and its number cannot be reused
                  // in the meantime.
                  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
                  ASSERT_TRUE(test::within(std::chrono::seconds(5), [&] { return statusOf(*u)["configured"] == false; }));
                  // The status's error is the last one of any kind (an awareness check that
                  // succeeds meanwhile clears it); why the port is not the service's is
                  // in the journal, and in the refusal of a prepare below.
                  EXPECT_TRUE(test::within(std::chrono::seconds(5), [&] {
                      return journal().find(" error порт_обновлений_потерян ошибка=") != std::string::npos;
                  })) << journal();

                  // Taken meanwhile by another user: still no capability.
                  {
                      // The block sets how long the port is held: at its end the other process is
                      // gone, and the prepare that follows finds the port free.
                      PortOfAnotherUser other(1001);
                      ASSERT_TRUE(other.held());
                      auto refused = prepare();
                      EXPECT_EQ(refused.status, 400);
                      EXPECT_EQ(refused.body, "{\"error\":\"порт проверки обновлений занят\"}\n");
                      EXPECT_EQ(statusOf(*u)["configured"], false);
                  }
                  // No clock is advanced here, so it is this request that listens again. The
                  // capability it hands out is the service's current one, and the feed request
                  // below shows that the new listener accepts it.
                  auto granted = prepare();
                  ASSERT_EQ(granted.status, 200) << granted.body;
                  EXPECT_EQ(nlohmann::json::parse(granted.body)["capability"], u->capability);
                  auto st = statusOf(*u);
                  EXPECT_EQ(st["configured"], true);
                  EXPECT_EQ(st["error"], "");
                  auto fed = ask(feedRequest(u->capability));
                  ASSERT_TRUE(fed);
                  EXPECT_EQ(fed->status, 200) << "the new listener is the service's own";
              }),
              0);
}

}  // namespace
}  // namespace velor
