// The lab migration's own checks, the bundle manifest and its check as root
// runs it, the coordinator and the root side of a phase, and transaction.sh.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/sha256.h"
#include "buildinfo/settings.h"
#include "helper/channels.h"
#include "helper/command.h"
#include "helper/update/install_script.h"
#include "helper/update/migration.h"
#include "helper/update/migration_transaction.h"
#include "tests/support/golden.h"
#include "tests/support/install_harness.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/simroot.h"
#include "tests/update/migration_support.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

// Any uid other than 0 would do for the checks, but the tests below also spell it as 501 inside
// literal JSON, and goldenSpec puts it into the script the golden files compare, so a change here
// has to be made there too. kTransactionOwner + 1 plays the stranger.
constexpr uint32_t kTransactionOwner = 501;

using test::labChannel;
using test::message;

// Starts from one set-up that passes and spoils it row by row. The error text is compared whole,
// so a row proves which check refused and not merely that one did. Where a row breaks several
// conditions, the text it expects fixes which check comes first.
TEST(MigrationValidate, ChecksInOrder) {
    migrationSpec spec;
    spec.UID = kTransactionOwner;
    Config cfg;
    cfg.Channels = {labChannel()};
    Reply old;
    old.Version = "8";
    old.Running = true;
    old.Active = 0;
    State on;
    on.Autoconnect = true;

    // The variants below each change one thing in the good set-up, so the refusal can be pinned on
    // that thing. The root row also puts uid 0 at the console: the two uids agree, and it is still
    // refused.
    migrationSpec rootSpec = spec;
    rootSpec.UID = 0;
    Reply v10 = old;
    v10.Version = "10";
    Reply idle = old;
    idle.Running = false;
    Reply second = old;
    second.Active = 1;
    Config empty;
    // Inserting in front moves the lab channel to index 1 while old.Active stays 0, so the active
    // index now points at "other". The lab channel is still in the list, which shows that being
    // present somewhere is not enough.
    Config otherFirst = cfg;
    otherFirst.Channels.insert(otherFirst.Channels.begin(), Channel{});
    otherFirst.Channels[0].ID = "other";
    // Same ID, name, type and server as the lab channel but port 443, so a check that compared the
    // ID alone would let this row through.
    Config otherPort = cfg;
    otherPort.Channels[0].Port = 443;

    const std::string notOwner = "миграцию запускает текущий владелец Mac";
    const std::string notOld = "ожидался работающий помощник 8 на прежнем канале";
    const std::string notLab = "прежний канал не совпадает с проверенным входом";
    struct Case {
        const char* what;
        migrationSpec spec;
        Config cfg;
        Reply old;
        State s;
        bool lab;
        uint32_t console;
        std::string error;
    };
    // The first row breaks every condition together: uid 0, no channels, version 10, autoconnect
    // off, not a lab build. It still expects the lab build text, which puts that check ahead of
    // the rest.
    const std::vector<Case> cases = {
        {"shipped build, whatever else", rootSpec, empty, v10, State{}, false, 0, "требуется лабораторная сборка владельца"},
        {"root", rootSpec, cfg, old, on, true, 0, notOwner},
        {"not the console owner", spec, cfg, old, on, true, kTransactionOwner + 1, notOwner},
        {"nobody at the console", spec, cfg, old, on, true, 0, notOwner},
        {"current protocol", spec, cfg, v10, on, true, kTransactionOwner, notOld},
        {"old service idle", spec, cfg, idle, on, true, kTransactionOwner, notOld},
        {"old service on another channel", spec, cfg, second, on, true, kTransactionOwner, notOld},
        {"autoconnect off", spec, cfg, old, State{}, true, kTransactionOwner,
         "сначала включите автоматическое подключение для восстановления прежнего окна"},
        {"no channel", spec, empty, old, on, true, kTransactionOwner, "не найден прежний канал"},
        {"another first channel", spec, otherFirst, old, on, true, kTransactionOwner, notLab},
        {"lab id on another port", spec, otherPort, old, on, true, kTransactionOwner, notLab},
        {"all well", spec, cfg, old, on, true, kTransactionOwner, ""},
    };
    // message() turns success into "", so the last row's empty error means the migration was
    // accepted, and refusals and success go through the same comparison.
    for (const auto& c : cases)
        EXPECT_EQ(message(validateMigration(c.spec, c.cfg, c.old, c.s, c.lab, c.console)), c.error) << c.what;
}

// Names a shell or an inline program must not take for code.
const std::vector<std::string> kAwkwardNames = {"a$(touch pwned-1)", "b`touch pwned-2`", "c'd\"e", "f\ng", "h\\i", "ж j"};

// Builds a small bundle with files at different depths, one of them empty. Tests that need a
// spoiled bundle either copy this one or add to it after SetUp. The app starts with mode 0700, so
// a later 0755 can only have been set by the check.
class Manifest : public testing::Test {
protected:
    void SetUp() override {
        bundle = dir / "Велор.app";
        fs::create_directories(bundle + "/Contents/MacOS");
        fs::create_directories(bundle + "/Contents/Resources/sub");
        test::writeFile(bundle + "/Contents/MacOS/Velor", "app");
        ::chmod((bundle + "/Contents/MacOS/Velor").c_str(), 0700);
        // "b" is written before "a" so that a manifest listing files in the order of their
        // creation would not match the expected text.
        test::writeFile(bundle + "/Contents/Resources/b", "bee");
        test::writeFile(bundle + "/Contents/Resources/a", "ay");
        test::writeFile(bundle + "/Contents/Resources/sub/z", "");
    }
    test::TempDir dir;
    std::string bundle;
};

// The manifest is one JSON object with no spaces, mapping each path below the bundle to the
// SHA-256 of the file's bytes. It is compared as text, so the order of the keys counts. The empty
// file sub/z is listed too, with the digest of no bytes.
TEST_F(Manifest, EveryRegularFileInLexicalOrder) {
    auto m = migrationBundleManifest(bundle);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, "{\"Contents/MacOS/Velor\":\"" + sha256Hex("app") + "\",\"Contents/Resources/a\":\"" + sha256Hex("ay") +
                      "\",\"Contents/Resources/b\":\"" + sha256Hex("bee") + "\",\"Contents/Resources/sub/z\":\"" +
                      sha256Hex("") + "\"}");
    // An empty folder adds nothing; the bundle's own name is not part of the paths.
    fs::create_directories(bundle + "/Contents/Empty");
    EXPECT_EQ(*migrationBundleManifest(bundle), *m);
}

// Each case adds one forbidden entry to an otherwise good bundle. Links get one error text and
// other irregular entries another, and the whole text is compared, so a link that was followed and
// then judged by its target would not pass for a refused link.
TEST_F(Manifest, RefusesLinksAndIrregularFiles) {
    const std::string links = "лабораторный пакет миграции не допускает символических ссылок";
    const std::string odd = "необычный файл в пакете миграции";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string error;
    };
    // The dangling link has no target to examine, so the entry itself must be looked at. The
    // folder link points at "/", which a walk that followed it would descend into. Opening the
    // pipe for hashing would wait for a writer that never comes. The byte 0xff cannot occur in
    // UTF-8, so that name could not stand as a JSON string.
    const std::vector<Case> cases = {
        {"a link to a file", [](const std::string& b) { fs::create_symlink("a", b + "/Contents/Resources/l"); }, links},
        {"a dangling link", [](const std::string& b) { fs::create_symlink("/nowhere", b + "/Contents/l"); }, links},
        {"a link to a folder", [](const std::string& b) { fs::create_directory_symlink("/", b + "/Contents/root"); }, links},
        {"a named pipe", [](const std::string& b) { ::mkfifo((b + "/Contents/Resources/p").c_str(), 0600); }, odd},
        {"a socket",
         [](const std::string& b) {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::string p = b + "/Contents/s";
             // The address was zeroed and the copy stops one byte short of the array, so the path
             // stays terminated. Binding creates the entry in the file system, and it stays there
             // after the descriptor is closed.
             std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(fd);
         },
         odd},
        {"a name that is not text", [](const std::string& b) { test::writeFile(b + "/Contents/\xff", "x"); }, odd},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        const std::string b = d / "Велор.app";
        // A fresh copy for each case keeps one case's bad entry from causing the next one's
        // refusal. It also leaves the fixture's own bundle good for the last step of the test.
        fs::copy(bundle, b, fs::copy_options::recursive);
        c.make(b);
        auto m = migrationBundleManifest(b);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().message, c.error) << c.what;
    }
    // The bundle itself as a link.
    fs::create_directory_symlink(bundle, dir / "link.app");
    // Everything behind this link is a good bundle, so the refusal can only come from the path
    // handed in. Checking just the entries found during the walk would miss it.
    auto m = migrationBundleManifest(dir / "link.app");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, links);
}

// The manifest reaches root's check as one shell word: names holding what a
// shell or a string literal would take for code stay names.
TEST_F(Manifest, AwkwardNamesPassRootsCheckAsData) {
    // Each file's content is its own name, so the digests differ from file to file and a mix-up
    // between two names would show as a mismatch.
    for (const auto& n : kAwkwardNames) test::writeFile(bundle + "/Contents/Resources/" + n, n);
    auto m = migrationBundleManifest(bundle);
    ASSERT_TRUE(m) << m.error().message;
    const std::string work = dir / "work";
    fs::create_directories(work);
    // Runs the check through a real shell, as a quoted word inside a command line, because the
    // quoting is what is being tested. The working folder starts empty: if a name were run, its
    // touch would use a relative path and leave its file there, where the test looks. Exit code -2
    // stands for no status from waitExit and matches no expected code.
    auto check = [&](const std::string& manifest) {
        const std::string cmd = "cd " + shellQuote(work) + " && /usr/bin/python3 -c " +
                                shellQuote(manifestCheckProgram()) + " " + shellQuote(bundle) + " " + shellQuote(manifest);
        const std::string out = dir / "check.out";
        pid_t pid = test::spawnProcess({"/bin/sh", "-c", cmd}, test::ownEnvironment(), out, out);
        auto status = test::waitExit(pid, std::chrono::seconds(20));
        return std::make_pair(status.value_or(-2), test::readFile(out));
    };
    auto [status, out] = check(*m);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(fs::exists(work + "/pwned-1"));
    EXPECT_FALSE(fs::exists(work + "/pwned-2"));
    // The check sets the modes as it goes.
    EXPECT_EQ(fs::status(bundle + "/Contents/MacOS/Velor").permissions(), fs::perms(0755));
    // An ordinary resource ends up readable by everybody and without an execute bit, while the app
    // above went from the 0700 of SetUp to 0755.
    EXPECT_EQ(fs::status(bundle + "/Contents/Resources/a").permissions(), fs::perms(0644));

    // One byte changed, or a file more, stops it.
    test::writeFile(bundle + "/Contents/Resources/" + kAwkwardNames[3], "changed");
    // *m still describes the bundle before the write. The name at index 3 is the one with a line
    // break, so a changed digest must be noticed under an awkward name as well.
    std::tie(status, out) = check(*m);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Пакет изменился после проверки; миграция остановлена"), std::string::npos) << out;
    // A new manifest is taken so that the changed file matches again and the pipe is the only
    // thing left to object to. It has to be taken before the pipe is made, because
    // migrationBundleManifest itself refuses a pipe.
    m = migrationBundleManifest(bundle);
    ASSERT_TRUE(m);
    ::mkfifo((bundle + "/Contents/p").c_str(), 0600);
    std::tie(status, out) = check(*m);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Необычный файл в пакете миграции"), std::string::npos) << out;
}

// The header's state checks as root runs them: python3 with the path.
std::pair<int, std::string> runCheck(std::string_view program, const std::string& path, const std::string& out) {
    // The path goes in as an argument of its own with no shell between, so it needs no quoting.
    // Standard output and standard error share one file, so the message is found whichever of them
    // the program writes to.
    pid_t pid = test::spawnProcess({"/usr/bin/python3", "-c", std::string(program), path}, test::ownEnvironment(), out, out);
    int status = test::waitExit(pid, std::chrono::seconds(20)).value_or(-2);
    return {status, test::readFile(out)};
}

// The two checks treat a missing file in opposite ways. Without an owner's state there is no proof
// that autoconnect is on, so the migration stops; without a protection state there is nothing to
// switch off, so it goes on.
TEST(MigrationHeader, OwnerAndProtectionStates) {
    const std::string centre = "Устройство уже связано с центром; лабораторная миграция остановлена";
    const std::string off = "Автоматическое подключение выключено; миграция остановлена";
    const std::string protectedMode = "Сначала отдельно выключите защищённый режим; миграция остановлена";
    struct Case {
        const char* what;
        bool owner;  // the owner's state, else the protection state
        std::function<void(const std::string& dir, const std::string& file)> make;
        std::string error;  // empty: passes
    };
    // Returns the function that makes a case's file. The text is captured by value because the
    // argument is gone by the time the loop below calls that function.
    auto write = [](const std::string& text) {
        return [text](const std::string&, const std::string& f) { test::writeFile(f, text); };
    };
    // Autoconnect must be the JSON value true: the text "true" is refused. The centre rows keep
    // autoconnect on, so only the marker beside the state can stop them, and a dangling marker
    // counts as one. The linked protection state points at a file that does not exist; a check
    // that followed it would see no state at all and pass.
    const std::vector<Case> cases = {
        {"autoconnect on", true, write("{\"autoconnect\":true}"), ""},
        {"autoconnect off", true, write("{\"autoconnect\":false}"), off},
        {"autoconnect as text", true, write("{\"autoconnect\":\"true\"}"), off},
        {"no state", true, [](const std::string&, const std::string&) {}, off},
        {"not JSON", true, write("{"), off},
        {"a link to a good state", true,
         [](const std::string& d, const std::string& f) {
             test::writeFile(d + "/real.json", "{\"autoconnect\":true}");
             fs::create_symlink(d + "/real.json", f);
         },
         off},
        {"a pipe does not hold root up", true, [](const std::string&, const std::string& f) { ::mkfifo(f.c_str(), 0600); },
         off},
        {"linked to the centre", true,
         [](const std::string& d, const std::string& f) {
             test::writeFile(f, "{\"autoconnect\":true}");
             test::writeFile(d + "/center-enabled", "");
         },
         centre},
        {"a dangling centre link", true,
         [](const std::string& d, const std::string& f) {
             test::writeFile(f, "{\"autoconnect\":true}");
             fs::create_symlink("/nowhere", d + "/center-enabled");
         },
         centre},
        {"no protection state", false, [](const std::string&, const std::string&) {}, ""},
        {"protection off", false, write("{\"enabled\":false,\"armed\":false,\"token\":\"\"}"), ""},
        {"protection on", false, write("{\"enabled\":true}"), protectedMode},
        {"protection armed", false, write("{\"armed\":true}"), protectedMode},
        {"a protection token", false, write("{\"token\":\"t\"}"), protectedMode},
        {"a linked protection state", false,
         [](const std::string& d, const std::string& f) { fs::create_symlink(d + "/x", f); }, "Неверный путь состояния защиты"},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        // The program is given this path alone, so it has to find center-enabled in the folder the
        // path lies in. That is why the cases put the marker next to state.json.
        const std::string file = d / (c.owner ? "state.json" : "protection.json");
        c.make(d.path(), file);
        auto [status, out] = runCheck(c.owner ? ownerStateCheckProgram() : protectionCheckProgram(), file, d / "out");
        if (c.error.empty()) {
            EXPECT_EQ(status, 0) << c.what << ": " << out;
        } else {
            EXPECT_EQ(status, 1) << c.what << ": " << out;
            EXPECT_NE(out.find(c.error), std::string::npos) << c.what << ": " << out;
        }
    }
}

// --- the coordinator ---

const std::string kNonce = std::string(64, 'a');

// Sends the bytes exactly as given, well formed or not, and returns everything received until the
// other end closes. An empty result therefore means that the connection was made but nothing was
// answered, while a refused connection gives a text of its own and cannot pass for silence.
std::string sendRaw(const std::string& path, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The coordinator may drop a peer before reading from it. MSG_NOSIGNAL above keeps a write to
    // such a closed socket from killing the test with SIGPIPE, and the result of the send is
    // ignored because what counts is the reply, read from here on.
    std::string got;
    char buf[256];
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One recv may return just a part of a reply, so the parts are joined until recv gives 0 at
    // the close or a negative value on an error or the 10 s limit.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
}

// Runs the real coordinator on a real socket in a thread of its own, while the tests play the root
// side. Who is at the other end and who is at the console come from the seams, so no test needs
// root or a logged-in owner. The defaults, peer 0 and the owner at the console, are the ones a
// phase is accepted under.
class Coordinator : public testing::Test {
protected:
    void SetUp() override {
        path = dir / "coordinator.sock";
        auto l = listenMigrationSocket(path);
        ASSERT_TRUE(l) << l.error().message;
        // release() hands the descriptor over to the fixture, which closes it in TearDown. It
        // stays open for as long as the thread serves on it.
        listener = l->release();
        // Both ends of the socket belong to this one process, so its true peer uid would depend on
        // who runs the tests. The seams read the values afresh at each call, which lets a test
        // change them while the coordinator is serving.
        seams.peerUID = [this](int) -> Result<uid_t> { return peerSeen.load(); };
        seams.consoleUID = [this] { return console.load(); };
        server = std::thread([this] {
            serveMigrationCoordinator(listener, kNonce, kTransactionOwner, [this](const std::string& phase) -> Status {
                std::lock_guard lk(mu);
                // The phase is noted before it can fail, so phasesRun() also shows an action that
                // was started and went wrong. A phase missing from the list was never started.
                ran.push_back(phase);
                if (phase == failingPhase) return fail("окно не закрылось");
                return {};
            }, seams);
        });
    }
    // The listener is shut down and closed before the join, because the coordinator goes on
    // serving after each phase and needs its listener to end before the thread can finish.
    // GoogleTest calls this even after a fatal failure in SetUp; the listener may then be -1 and
    // the thread not started, hence both conditions.
    void TearDown() override {
        if (listener >= 0) {
            ::shutdown(listener, SHUT_RDWR);
            ::close(listener);
        }
        if (server.joinable()) server.join();
    }
    std::vector<std::string> phasesRun() {
        // The server thread may be adding to the list, so it is copied under the same lock, and
        // the caller compares its own copy.
        std::lock_guard lk(mu);
        return ran;
    }
    // The root side as the transaction's checker runs it; the coordinator's
    // end is taken to be the owner's.
    Status exchange(const std::string& nonce, uint32_t uid, const std::string& phase, uid_t coordinatorPeer = kTransactionOwner) {
        // The first argument is the caller's own uid, given as 0 so that the root side can be run
        // without being root. The last one answers who serves the socket, by default the owner.
        return exchangeMigrationPhase(0, path, nonce, uid, phase,
                                      [coordinatorPeer](int) -> Result<uid_t> { return coordinatorPeer; });
    }

    test::TempDir dir;
    std::string path;
    int listener = -1;
    // The members declared below are destroyed before this one, and the running thread uses them.
    // The join in TearDown has to come first; destroying a thread that is still joinable would
    // also end the whole process.
    std::thread server;
    migrationCoordinatorSeams seams;
    std::atomic<uid_t> peerSeen{0};
    std::atomic<uint32_t> console{kTransactionOwner};
    std::mutex mu;
    std::vector<std::string> ran;
    std::string failingPhase;
};

TEST_F(Coordinator, SocketIsTheOwnersAlone) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be 0600 and nothing more.
    // Connecting needs write permission, which leaves the owner and root.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Coordinator, AuthorisedPhasesRunInOrder) {
    for (const char* phase : {"quit-old", "open-new", "quit-new", "open-old"})
        EXPECT_TRUE(exchange(kNonce, kTransactionOwner, phase)) << phase;
    // The list can be read straight away, because each exchange returns after its reply and the
    // reply says how the action went.
    EXPECT_EQ(phasesRun(), (std::vector<std::string>{"quit-old", "open-new", "quit-new", "open-old"}));
    // The reply is the message with ok set, one JSON line.
    EXPECT_EQ(sendRaw(path, encodeMigrationPhase({"open-old", kNonce, kTransactionOwner, false}) + "\n"),
              "{\"phase\":\"open-old\",\"nonce\":\"" + kNonce + "\",\"uid\":501,\"ok\":true}\n");
}

// Sends each refused combination twice: through the root side, which must report a failure, and as
// raw bytes, which must get no answer at all. The second way shows the coordinator's own behaviour
// without the root side's checks in between.
TEST_F(Coordinator, AnythingUnauthorisedGetsNoReplyAndTheRootSideFails) {
    const std::string refused = "координатор не подтвердил фазу";
    struct Case {
        const char* what;
        std::string nonce;
        uint32_t uid;
        std::string phase;
        uid_t peer;        // who the coordinator sees
        uint32_t console;  // who is at the console
    };
    const std::vector<Case> cases = {
        {"wrong nonce", std::string(64, 'b'), kTransactionOwner, "quit-old", 0, kTransactionOwner},
        {"wrong uid", kNonce, kTransactionOwner + 1, "quit-old", 0, kTransactionOwner},
        {"peer not root", kNonce, kTransactionOwner, "quit-old", kTransactionOwner, kTransactionOwner},
        {"owner left the console", kNonce, kTransactionOwner, "quit-old", 0, kTransactionOwner + 1},
    };
    // The uid of the case is also given as the uid serving the socket. With uid 502 the root side
    // then sees the owner it expects and sends its message, so the refusal comes from the
    // coordinator and not from the root side's check of the owner.
    for (const auto& c : cases) {
        peerSeen = c.peer;
        console = c.console;
        // A peer that is not root is dropped before its message is read, so
        // the root side may see its write or read fail instead of the empty reply.
        Status st = exchange(c.nonce, c.uid, c.phase, c.uid);
        EXPECT_FALSE(st) << c.what;
        if (c.peer == 0) {
            EXPECT_EQ(message(st), refused) << c.what;
        }
        EXPECT_EQ(sendRaw(path, encodeMigrationPhase({c.phase, c.nonce, c.uid, false}) + "\n"), "") << c.what;
    }
    // With the accepted peer and console back in place, the messages that follow can be refused
    // for their content alone.
    peerSeen = 0;
    console = kTransactionOwner;
    // Messages the root side would never send are dropped the same way.
    const std::vector<std::pair<const char*, std::string>> raw = {
        {"unknown phase", encodeMigrationPhase({"reboot", kNonce, kTransactionOwner, false}) + "\n"},
        {"short nonce", encodeMigrationPhase({"quit-old", "abc", kTransactionOwner, false}) + "\n"},
        {"extra key", "{\"phase\":\"quit-old\",\"nonce\":\"" + kNonce + "\",\"uid\":501,\"ok\":false,\"x\":1}\n"},
        {"uid as text", "{\"phase\":\"quit-old\",\"nonce\":\"" + kNonce + "\",\"uid\":\"501\",\"ok\":false}\n"},
        {"not JSON", "quit-old\n"},
        {"too long", std::string(2000, ' ') + encodeMigrationPhase({"quit-old", kNonce, kTransactionOwner, false}) + "\n"},
        {"deep", std::string(5000, '[') + "\n"},
    };
    // The overlong message is a valid one behind 2000 spaces. JSON allows such spaces, so its
    // length is the one thing wrong with it. The extra key and the uid as text show that the
    // message must have exactly the expected shape.
    for (const auto& [what, bytes] : raw) EXPECT_EQ(sendRaw(path, bytes), "") << what;
    EXPECT_TRUE(phasesRun().empty());

    // A failing action is answered with ok false, which the root side refuses too.
    failingPhase = "quit-old";
    EXPECT_EQ(message(exchange(kNonce, kTransactionOwner, "quit-old")), refused);
    EXPECT_EQ(phasesRun(), (std::vector<std::string>{"quit-old"}));
    // And the coordinator still serves.
    EXPECT_TRUE(exchange(kNonce, kTransactionOwner, "open-old"));
}

// These refusals come from exchangeMigrationPhase before any phase is run. The first text covers
// four things: a caller who is not root, an owner with uid 0, a nonce of 63 characters instead of
// 64, and an unknown phase.
TEST_F(Coordinator, RootSideChecksItselfAndTheOwner) {
    const std::string onlyRoot = "фаза доступна только root-транзакции";
    EXPECT_EQ(message(exchangeMigrationPhase(kTransactionOwner, path, kNonce, kTransactionOwner, "quit-old")), onlyRoot);
    EXPECT_EQ(message(exchange(kNonce, 0, "quit-old")), onlyRoot);
    EXPECT_EQ(message(exchange(kNonce.substr(1), kTransactionOwner, "quit-old")), onlyRoot);
    EXPECT_EQ(message(exchange(kNonce, kTransactionOwner, "quit")), onlyRoot);
    // A socket served by anybody but the owner is not the coordinator.
    EXPECT_EQ(message(exchange(kNonce, kTransactionOwner, "quit-old", kTransactionOwner + 1)), "не подтверждён владелец координатора");
    // No answer for the peer is supplied here, so the socket's real one counts. The other end is
    // this very process, and the expected text holds as long as the tests do not run under uid
    // 501.
    EXPECT_EQ(message(exchangeMigrationPhase(0, path, kNonce, kTransactionOwner, "quit-old")), "не подтверждён владелец координатора");
    EXPECT_FALSE(exchangeMigrationPhase(0, dir / "absent.sock", kNonce, kTransactionOwner, "quit-old"));
    EXPECT_TRUE(phasesRun().empty());
}

TEST(CoordinatorPath, EmptyOrOverlongPathsAreRefusedOnBothSides) {
    test::TempDir dir;
    const std::string base = dir / "c";
    const size_t room = sizeof(sockaddr_un{}.sun_path);
    // The subtraction below is unsigned: a base longer than the address would wrap round to a huge
    // length, so the test stops here first.
    ASSERT_LT(base.size(), room);
    // One byte too many: the path fills the address and leaves no room for its terminator.
    const std::string overlong = base + std::string(room - base.size(), 'x');
    // With 108 bytes of room and a base of 20, 88 more characters make a path of exactly 108:
    // every byte fits, but the terminator does not. The empty path is refused with the same text,
    // which then ends after the colon and space.
    for (const std::string& path : {std::string(), overlong, base + std::string(4096, 'x')}) {
        const std::string refused = "слишком длинный путь координатора: " + path;
        auto l = listenMigrationSocket(path);
        ASSERT_FALSE(l) << path.size();
        EXPECT_EQ(l.error().message, refused);
        EXPECT_EQ(message(exchangeMigrationPhase(0, path, kNonce, kTransactionOwner, "quit-old")), refused);
        // Who may run a phase is checked before the path.
        EXPECT_EQ(message(exchangeMigrationPhase(kTransactionOwner, path, kNonce, kTransactionOwner, "quit-old")),
                  "фаза доступна только root-транзакции");
    }
    // A path cut to fit would still lie in this folder and leave a socket there, so an empty
    // folder shows that nothing was bound under a shortened name.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Coordinator, SilentPeersAreDroppedAtTheDeadline) {
    // One peer connects and says nothing; the next is served once its 7 s are over.
    int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto began = std::chrono::steady_clock::now();
    // This side waits up to 15 s, longer than the coordinator's deadline, so the recv below
    // returns 0 for the coordinator's close; running into its own limit would give -1. The bounds
    // of 6 and 12 s leave room around 7 s for a slow machine.
    timeval tv{15, 0};
    ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed, nothing said
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, std::chrono::seconds(6));
    EXPECT_LT(waited, std::chrono::seconds(12));
    ::close(idle);
    EXPECT_TRUE(exchange(kNonce, kTransactionOwner, "open-old"));
    EXPECT_EQ(phasesRun(), (std::vector<std::string>{"open-old"}));
}

// --- transaction.sh ---

migrationSpec goldenSpec() {
    // The digests and the nonce are filled with different digits, so two values swapped in the
    // template would show in the golden text. ID is left unset; the script then names hy2-de1,
    // which the order test below looks for.
    migrationSpec s;
    s.Bundle = "/Users/owner/Downloads/Велор.app";
    s.Socket = "/Users/owner/Library/Application Support/Velor/.migration-Ab12Cd/coordinator.sock";
    s.Nonce = std::string(32, '0') + std::string(32, 'f');
    s.StatePath = "/Users/owner/Library/Application Support/Velor/state.json";
    s.Manifest = "{\"Contents/MacOS/Velor\":\"" + std::string(64, '1') + "\"}";
    s.OldHelperSHA = std::string(64, '2');
    s.UID = kTransactionOwner;
    return s;
}

// transaction.sh as rendered; a template out of step with its values fails
// the test.
std::string transaction(std::string_view root, const migrationSpec& spec) {
    auto text = renderSystemMigration(root, spec);
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns a string.
    // After a failure the empty text is returned, and the tests go on with it.
    EXPECT_TRUE(text) << text.error().what();
    return text ? *text : std::string();
}

TEST(MigrationScript, GoldenWithTheMacsRoot) {
    test::expectGoldenIn("update", "transaction.sh", transaction("/", goldenSpec()));
}

// Every value a shell must not split or run, under a root that needs quoting:
// the whole text, byte for byte.
TEST(MigrationScript, GoldenWithAwkwardValues) {
    // An apostrophe is what would end a single-quoted shell word, so it appears in the paths, the
    // manifest, the ID and the root. The manifest also holds a quote escaped for JSON, and that
    // backslash has to come through the shell quoting unchanged.
    migrationSpec s = goldenSpec();
    s.Bundle = "/Users/o'neil/$(touch x) `y`/Велор.app";
    s.Socket = "/Users/o'neil/Library/Application Support/Velor/.migration-'q'/coordinator.sock";
    s.StatePath = "/Users/o'neil/Library/Application Support/Velor/state.json";
    s.Manifest = "{\"c'd\\\"e\":\"" + std::string(64, '3') + "\"}";
    s.ID = "lab-'0' $z";
    test::expectGoldenIn("update", "transaction-awkward.sh", transaction("/tmp/it's a root", s));
}

TEST(MigrationScript, EveryValueIsOneShellWord) {
    migrationSpec s = goldenSpec();
    for (const auto& n : kAwkwardNames) {
        s.Bundle = "/Users/o/" + n + "/Велор.app";
        s.StatePath = "/Users/o/" + n + "/state.json";
        s.Socket = "/Users/o/" + n + "/coordinator.sock";
        // The name is put in without JSON escaping, so some of these manifests are not valid JSON.
        // That does not matter here: the script is searched and parsed but not run, and the value
        // counts just as a shell word.
        s.Manifest = "{\"" + n + "\":\"x\"}";
        const std::string text = transaction("/", s);
        for (const std::string* v : {&s.Bundle, &s.StatePath, &s.Socket, &s.Manifest}) {
            EXPECT_NE(text.find(shellQuote(*v)), std::string::npos) << n;
        }
        // The shell parses it as written: no word ends early and runs a name.
        const std::string path = test::TempDir().path() + ".sh";
        // The TempDir was a temporary that ended with the statement above, so its name alone is
        // used and the script lies beside the place where it stood. That is why the file is
        // removed by hand below.
        test::writeFile(path, text);
        // With -n the shell reads the script without running it, so nothing in a name can take
        // effect even if the quoting were wrong. A quote left open makes it exit with an error.
        auto r = test::spawnProcess({"/bin/sh", "-n", path}, test::ownEnvironment(), "/dev/null", "/dev/null");
        EXPECT_EQ(test::waitExit(r, std::chrono::seconds(10)).value_or(-2), 0) << n;
        fs::remove(path);
    }
}

TEST(MigrationScript, BuiltFromTheInstallScriptsPieces) {
    const std::string text = transaction("/", goldenSpec());
    // The install script is rendered from the paths the migration uses: the files of the staged
    // app and the checker for health and service actions. With the same inputs its pieces must
    // appear in the migration script byte for byte, so a change to one script that misses the
    // other fails here.
    installScriptSources src;
    src.exe = "\"$velor_app_stage_dir/Велор.app/Contents/Resources/helper\"";
    src.netcore = "\"$velor_app_stage_dir/Велор.app/Contents/Resources/netcore\"";
    src.channels = "\"$velor_app_stage_dir/Велор.app/Contents/Resources/channels.json\"";
    src.healthExe = "\"$velor_checker\"";
    src.service = [](const std::string& a) { return "\"$velor_checker\" -migration-service-action " + a; };
    auto install = renderHelperInstallScript("/", src, helperLaunchPlist("/"), 0, "hy2-de1");
    ASSERT_TRUE(install) << install.error().what();
    // Taken over unchanged: the variables, the staging, the property list, the
    // swap of the folders and the new service's start and health.
    for (const std::string* piece :
         {&install->prologue, &install->installHead, &install->writePlist, &install->replaceService, &install->health})
        EXPECT_NE(text.find(*piece), std::string::npos) << *piece;
    // No launchctl but through the checker, and the checker's copy runs every check.
    EXPECT_EQ(text.find("launchctl"), std::string::npos);
    EXPECT_EQ(text.find("\"$velor_helper_dir/helper\" -"), std::string::npos);
    // The order of the transaction.
    std::vector<std::string> order = {"Другая миграция уже выполняется или требует проверки",
                                      "-verify-bootstrap",
                                      "healthy 8 'hy2-de1'; then",
                                      "\"$velor_checker\" -migration-service-action print >/dev/null\n",
                                      "trap cleanup EXIT",
                                      "Прежний канал изменился; миграция остановлена",
                                      "phase quit-old",
                                      "-migration-service-action bootout\n",
                                      "velor_new_installed=1",
                                      "phase open-new",
                                      "healthy 10 'hy2-de1'; then", "velor_success=1"};
    // Each search starts where the previous step was found, so a text that occurs earlier as well
    // is not taken for the step in its place. A missing step leaves the position alone, and the
    // steps after it are still looked for and reported.
    size_t at = 0;
    for (const auto& step : order) {
        size_t found = text.find(step, at);
        EXPECT_NE(found, std::string::npos) << step;
        if (found != std::string::npos) at = found;
    }
}

// Root runs its own copy of transaction.sh, and only when it is the one the
// owner's process wrote: a script changed after writing runs nothing.
TEST(MigrationScript, RootRunsOnlyTheCheckedCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the copy is made root's own";
    const test::SimRoot& sim = test::processSimRoot();
    // The simulated root is shared by the tests of this process. Clearing it first means that a
    // script folder found at the end can only have been left by the runs below.
    sim.reset();
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string marker = dir / "ran";
    const std::string script = "#!/bin/sh\ntouch " + shellQuote(marker) + "\n";
    const std::string path = dir / "transaction.sh";
    test::writeFile(path, script);
    // Both runs use the same file and differ only in the digest handed over. The output file is
    // removed before each run so that the second run's text cannot contain the first one's
    // message.
    auto run = [&](const std::string& digest) {
        const std::string out = dir / "root.out";
        fs::remove(out);
        pid_t pid = test::spawnProcess({"/bin/sh", "-c", migrationRootCommand(sim.path(), path, digest)},
                                       test::ownEnvironment(), out, out);
        int status = test::waitExit(pid, std::chrono::seconds(20)).value_or(-2);
        return std::make_pair(status, test::readFile(out));
    };
    // The file is left as it was and the digest is that of a longer script, which gives the same
    // mismatch as a file changed after writing. The marker must be absent after this run, because
    // the next run creates it.
    auto [status, out] = run(sha256Hex(script + "# changed\n"));
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("сценарий миграции изменился после записи; миграция остановлена"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marker));
    std::tie(status, out) = run(sha256Hex(script));
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(fs::exists(marker));
    // The root's folder goes on either way.
    EXPECT_TRUE(test::entriesStartingWith(sim.host("/Library/PrivilegedHelperTools"), ".Velor-migration-script.").empty());
}

}  // namespace
}  // namespace velor
