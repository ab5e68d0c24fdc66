// Diagnostics in process: the field filters, the error codes, the ioreg
// property list, the installation identity, the queue's owner rules and
// trimming, the sender's waits on the manual clock, the uploads to the fake
// provider through the personal channel, and the account routes' recorder.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/private_file.h"
#include "common/read_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "helper/account/diagnostics.h"
#include "tests/account/personal_channel_fixture.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::waitFor;

// --- small rules ---

TEST(DiagnosticFields, OnlyTheTwoKeysAndOnlyFitValues) {
    // Each letter takes two bytes in UTF-8, so this is 64 characters in 128 bytes. With three more
    // letters it is still under 256 bytes but too long by characters, which shows that the cut
    // counts characters and does not split one.
    const std::string cyrillic64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "ж";
        return s;
    }();
    // An empty want means the field is dropped, not that the call fails. White space around a
    // value is trimmed first. An address must be bare: at 262 bytes the long one is dropped, not
    // cut. A device name is cut at 64 characters, but one over 256 bytes or with a NUL is dropped
    // whole.
    struct row {
        const char* name;
        std::map<std::string, std::string> in, want;
    } rows[] = {
        {"a bare address", {{"email", " user@example.com "}}, {{"email", "user@example.com"}}},
        {"dots, plus and a quoted local part",
         {{"email", "first.last+tag@mail.example.org"}},
         {{"email", "first.last+tag@mail.example.org"}}},
        {"quoted local part", {{"email", "\"john doe\"@example.com"}}, {{"email", "\"john doe\"@example.com"}}},
        {"a domain literal", {{"email", "user@[192.0.2.1]"}}, {{"email", "user@[192.0.2.1]"}}},
        {"a display name with the address in angle brackets", {{"email", "User <user@example.com>"}}, {}},
        {"angle brackets alone", {{"email", "<user@example.com>"}}, {}},
        {"two addresses", {{"email", "a@example.com, b@example.com"}}, {}},
        {"no at", {{"email", "user.example.com"}}, {}},
        {"double dot", {{"email", "a..b@example.com"}}, {}},
        {"empty domain", {{"email", "user@"}}, {}},
        {"a comment", {{"email", "user@example.com (work)"}}, {}},
        {"a line break", {{"email", "user@example.com\r\nBcc: x@example.com"}}, {}},
        {"too long", {{"email", std::string(250, 'a') + "@example.com"}}, {}},
        {"a device name is cut to 64 characters", {{"device_name", cyrillic64 + "ещё"}}, {{"device_name", cyrillic64}}},
        {"a short device name", {{"device_name", "  MacBook  "}}, {{"device_name", "MacBook"}}},
        {"a device name with NUL", {{"device_name", std::string("Mac\0Book", 8)}}, {}},
        {"a device name over 256 bytes", {{"device_name", std::string(257, 'x')}}, {}},
        {"other keys are dropped", {{"name", "Mac"}, {"code", "123456"}, {"token", "t"}}, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(diagnosticFields(r.in), r.want) << r.name;
}

TEST(DiagnosticCode, RefusalsNetworkTimeoutsAndTheRest) {
    // The provider's error is wrapped in a prefix, as callers pass it on, so the code has to be
    // found beneath the outer message.
    auto refusal = [](const char* code) {
        centerAPIError r;
        r.Status = 400;
        r.Code = code;
        return wrap("центр", centerAPIFailure(r));
    };
    // The result comes from a small fixed set. Known provider codes map onto it, "code_used" and
    // "already_used" both to "used", and an unfamiliar or empty one becomes "rejected", so the
    // provider's own words are not passed on. A cancelled call is neither a timeout nor a network
    // fault and counts as unknown.
    struct row {
        const char* name;
        Error e;
        std::string want;
    } rows[] = {
        {"expired", refusal("expired"), "expired"},
        {"code_expired", refusal("code_expired"), "expired"},
        {"code_used", refusal("code_used"), "used"},
        {"already_used", refusal("already_used"), "used"},
        {"device_limit", refusal("device_limit"), "device_limit"},
        {"invalid_code", refusal("invalid_code"), "invalid_code"},
        {"unauthorized", refusal("unauthorized"), "unauthorized"},
        {"another refusal", refusal("maintenance"), "rejected"},
        {"a refusal without code", refusal(""), "rejected"},
        {"an i/o timeout", timeoutError("read tcp 127.0.0.1:1: i/o timeout"), "timeout"},
        {"a passed deadline", timeoutError(kDeadlineExceeded), "timeout"},
        {"a refused connection", sysError("dial tcp 127.0.0.1:1", ECONNREFUSED), "network"},
        {"a reset", sysError("read tcp 127.0.0.1:1", ECONNRESET), "network"},
        {"something else", Error("неверный ответ"), "unknown"},
        {"a cancelled call", canceledError(kCanceled), "unknown"},
    };
    for (const auto& r : rows) EXPECT_EQ(diagnosticCode(r.e), r.want) << r.name;
}

std::string plistWith(const std::string& dict) {
    // The document type line is part of ordinary property lists, so the parser has to accept it
    // here and still refuse the row below that declares an entity in one.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<array>\n<dict>\n" +
           dict + "</dict>\n</array>\n</plist>\n";
}

TEST(HardwareUUID, FromTheRegistryPropertyList) {
    // The 32 digits decode to 16 bytes. The good rows must all give these bytes whatever their
    // letter case, dashes or surrounding white space.
    const std::string raw = *fromHex("6a1f3c2e94b74d18a5e03b2c7d9f0e41");
    // The string must directly follow its key: a second key in between makes the entry unusable,
    // and a well-formed UUID under another key does not count. All zeros and all f have the right
    // form but are the same on many machines, so they cannot identify one.
    struct row {
        const char* name;
        std::string plist;
        bool ok;
    } rows[] = {
        {"the usual entry", plistWith("<key>IOPlatformUUID</key>\n<string>6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0E41</string>\n"), true},
        {"lower case without dashes, white space", plistWith("<key>IOPlatformUUID</key><string> 6a1f3c2e94b74d18a5e03b2c7d9f0e41\n</string>"), true},
        {"other keys around", plistWith("<key>IOClass</key><string>x</string><key>IOPlatformUUID</key><string>6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0E41</string><key>a</key><string>b</string>"), true},
        {"the key missing", plistWith("<key>IOClass</key><string>6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0E41</string>"), false},
        {"a key in between", plistWith("<key>IOPlatformUUID</key><key>other</key><string>6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0E41</string>"), false},
        {"all zeros", plistWith("<key>IOPlatformUUID</key><string>00000000-0000-0000-0000-000000000000</string>"), false},
        {"all f", plistWith("<key>IOPlatformUUID</key><string>FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF</string>"), false},
        {"too short", plistWith("<key>IOPlatformUUID</key><string>6A1F3C2E-94B7-4D18-A5E0</string>"), false},
        {"not hexadecimal", plistWith("<key>IOPlatformUUID</key><string>6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0EZZ</string>"), false},
        {"broken XML", "<plist><dict><key>IOPlatformUUID</key><string>6A1F3C2E94B74D18A5E03B2C7D9F0E41", false},
        {"an entity declaration",
         "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY u \"6A1F3C2E94B74D18A5E03B2C7D9F0E41\">]><p><key>IOPlatformUUID</key><string>&u;</string></p>",
         false},
        {"deep nesting", std::string(1000, '<').replace(0, 1000, [] {
             // The replace covers all 1000 characters, so just this text remains: a good entry
             // inside 200 open elements. Nothing but the depth is wrong with it.
             std::string s;
             for (int i = 0; i < 200; ++i) s += "<a>";
             s += "<key>IOPlatformUUID</key><string>6A1F3C2E94B74D18A5E03B2C7D9F0E41</string>";
             for (int i = 0; i < 200; ++i) s += "</a>";
             return s;
         }()),
         false},
        {"empty output", "", false},
    };
    for (const auto& r : rows) {
        auto got = hardwareUUIDFromIOReg(r.plist);
        EXPECT_EQ(static_cast<bool>(got), r.ok) << r.name;
        if (r.ok && got) {
            EXPECT_EQ(*got, raw) << r.name;
        }
        if (!r.ok && !got) {
            // Whatever the cause, from broken XML to a placeholder UUID, the caller sees one and
            // the same message.
            EXPECT_EQ(got.error().message, kHardwareUUIDUnavailable) << r.name;
        }
    }
    // The 24-byte label, then the 16 bytes.
    EXPECT_EQ(hardwareFingerprint(raw), "mac1:" + sha256Hex(std::string("velor-hardware-v1\0macos\0", 24) + raw));
    // The label's 24 bytes are 17 for "velor-hardware-v1", 5 for "macos" and a NUL after each, and
    // the explicit length keeps both NULs. The result is 5 characters of "mac1:" and the 64 hex
    // digits of a SHA-256.
    EXPECT_EQ(hardwareFingerprint(raw).size(), 5u + 64u);
}

TEST(HardwareUUID, ThroughTheSimulatedIoreg) {
    const auto& root = test::processSimRoot();
    // The simulated system is shared by the whole process, so the test starts from its defaults
    // and puts them back at the end.
    root.reset();
    auto fp = diagnosticHardwareFingerprint();
    ASSERT_TRUE(fp) << fp.error().message;
    EXPECT_EQ(*fp, hardwareFingerprint(*fromHex("6a1f3c2e94b74d18a5e03b2c7d9f0e41")));

    // A placeholder from the tool must fail here as it does in the parser; hashing it would give
    // many machines one fingerprint.
    root.modify([](sim::State& s) { s.HardwareUUID = "00000000-0000-0000-0000-000000000000"; });
    EXPECT_FALSE(diagnosticHardwareFingerprint());
    root.modify([](sim::State& s) {
        // The good UUID is set again so that the override below, a list without the key, is the
        // one reason left for the failure.
        s.HardwareUUID = "6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0E41";
        s.ToolOverrides.push_back({"/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice", "-a"}, 0,
                                   plistWith("<key>IOClass</key><string>IOPlatformExpertDevice</string>"), "", 0});
    });
    auto missing = diagnosticHardwareFingerprint();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kHardwareUUIDUnavailable);
    root.reset();
}

// --- the installation identity ---

RandomSource fixedRandom(unsigned char fill) {
    // The source fills the buffer with one repeated byte and reports success, which makes an
    // identity predictable: 0xab over 16 bytes gives "ab" sixteen times.
    return [fill](unsigned char* out, size_t n) {
        std::memset(out, fill, n);
        return true;
    };
}

TEST(InstallationID, MadeOnceExclusivelyAndReadAfter) {
    test::TempDir dir;
    const std::string file = dir / "diagnostic-installation-id";
    auto id = diagnosticInstallationID(dir.path(), fixedRandom(0xab));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "abababababababababababababababab");
    // The file holds the 32 digits and a line feed; the returned identity comes without it.
    EXPECT_EQ(*readWholeFile(file), *id + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next start reads it; the random source is not asked.
    auto again = diagnosticInstallationID(dir.path(), [](unsigned char*, size_t) {
        // The lambda returns a value, so ASSERT, which returns nothing, could not be used here.
        // ADD_FAILURE marks the test as failed and lets it go on.
        ADD_FAILURE() << "random source asked";
        return false;
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
}

TEST(InstallationID, RefusalsLeaveDiagnosticsOff) {
    // The first three rows have a working random source and must fail all the same: something
    // already in the file's place is not replaced by a new identity. The last has an empty folder
    // and fails for want of random bytes.
    struct row {
        const char* name;
        std::function<void(const std::string& dir)> prepare;
        RandomSource random;
    } rows[] = {
        {"a damaged file", [](const std::string& d) { std::ofstream(d + "/diagnostic-installation-id") << "xyz\n"; },
         fixedRandom(1)},
        {"too few digits", [](const std::string& d) { std::ofstream(d + "/diagnostic-installation-id") << "abcd\n"; },
         fixedRandom(1)},
        {"a link in its place",
         [](const std::string& d) {
             // The target is a well-formed identity, so the link is the one reason to refuse it.
             std::ofstream(d + "/target") << "0123456789abcdef0123456789abcdef\n";
             fs::create_symlink(d + "/target", d + "/diagnostic-installation-id");
         },
         fixedRandom(1)},
        {"no random source", [](const std::string&) {}, [](unsigned char*, size_t) { return false; }},
    };
    for (const auto& r : rows) {
        // A new folder per row, because whatever a row leaves in the file's place would decide the
        // next one.
        test::TempDir dir;
        r.prepare(dir.path());
        auto id = diagnosticInstallationID(dir.path(), r.random);
        EXPECT_FALSE(id) << r.name;
    }
    // The link's target is neither read as the identity nor changed.
    test::TempDir dir;
    // Index 2 is the link row; a row put in before it would change what this part tests.
    rows[2].prepare(dir.path());
    EXPECT_FALSE(diagnosticInstallationID(dir.path(), fixedRandom(1)));
    EXPECT_EQ(*readWholeFile(dir / "target"), "0123456789abcdef0123456789abcdef\n");
}

TEST(InstallationID, AWriteFailureLeavesNoShortFile) {
    test::TempDir dir;
    // A child whose files may hold 10 bytes: the identity's line is cut short.
    pid_t pid = ::fork();
    // The limit on file size holds for a whole process, so it is set in a child and leaves the
    // other tests alone.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The line needs 33 bytes, 32 digits and a line feed, so a limit of 10 stops it part way.
        // With SIGXFSZ ignored the write returns short or fails; otherwise the signal would end
        // the child before the code could clean up.
        rlimit small{10, 10};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The child reports through its exit status, 0 when no identity was made, and leaves by
        // _exit so that it runs none of the parent's exit handlers and flushes none of its
        // buffers.
        bool made = static_cast<bool>(diagnosticInstallationID(dir.path(), fixedRandom(1)));
        ::_exit(made ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the short write was taken for an identity";
    // A short file left here would be refused as damaged at the next start, as the row with too
    // few digits shows, and diagnostics would stay off.
    EXPECT_FALSE(fs::exists(dir / "diagnostic-installation-id"));
    // The next start makes a whole one.
    auto id = diagnosticInstallationID(dir.path(), fixedRandom(1));
    ASSERT_TRUE(id);
    EXPECT_EQ(*readWholeFile(dir / "diagnostic-installation-id"), *id + "\n");
}

// --- the queue ---

TEST(DiagnosticRetry, DoublesWithinItsBounds) {
    std::chrono::seconds retry{0};
    // From zero the first failure gives 30 seconds, then each wait doubles: 60, 120, 240. The next
    // would be 480 and is held at 300, where it stays.
    const int want[] = {30, 60, 120, 240, 300, 300};
    for (int w : want) {
        retry = nextDiagnosticRetry(retry, false);
        EXPECT_EQ(retry.count(), w);
    }
    // One success drops the wait to zero, so a later failure begins at 30 again and not where the
    // last series ended.
    EXPECT_EQ(nextDiagnosticRetry(retry, true).count(), 0);
}

// The fixture installs a real queue as app.diagnostics, where diagnostic() and the account routes
// find it, with an upload function that records batches in place of sending them. A test either
// calls sendOnce() itself or starts the sender's thread, in which case the queue is driven through
// the manual clock.
class Diagnostics : public test::PersonalChannelTest {
protected:
    struct sent {
        MonoTime at;
        std::string owner;
        ordered_json batch;
    };
    // Guards sends, which the sender's thread appends to while the test reads it through
    // uploads().
    std::mutex sentMu;
    std::vector<sent> sends;
    std::atomic<bool> refuseUploads{false};
    std::shared_ptr<DiagnosticsQueue> q;
    std::stop_source stop;
    std::thread sender;
    int counter = 0;

    void SetUp() override {
        // The base comes first, since the queue is built on the app it prepares.
        test::PersonalChannelTest::SetUp();
        useQueue("mac1:fp");
    }
    // The queue of the test, its uploads recorded; fingerprint empty when the
    // hardware identity could not be read.
    void useQueue(const std::string& fingerprint) {
        q = std::make_shared<DiagnosticsQueue>(app, "0123456789abcdef0123456789abcdef", fingerprint, "14.5", "1.2.3",
                                               [this](const callContext&, const std::string& owner,
                                                      const ordered_json& batch) -> Status {
                                                   std::lock_guard lk(sentMu);
                                                   // The time is read from the installed clock, so a
                                                   // test can work out the sender's waits from the
                                                   // differences.
                                                   sends.push_back({steadyNow(), owner, batch});
                                                   if (refuseUploads) return fail("no node");
                                                   return {};
                                               });
        // Distinct ids from a counter, so that tests can tell events apart.
        q->random = [this](unsigned char* out, size_t n) {
            // The counter goes into the first two bytes, low byte first, and the rest stay zero.
            // The first event's id is therefore "01" and thirty zeros, the 256th would begin
            // "0001". The buffer must hold at least two bytes.
            std::memset(out, 0, n);
            out[0] = static_cast<unsigned char>(++counter);
            out[1] = static_cast<unsigned char>(counter >> 8);
            return true;
        };
        app.diagnostics = q;
    }
    void TearDown() override {
        // The order matters: the thread is stopped and joined while the app and the fixture's
        // records still exist, because the queue uses both. Only then are the queue and the base
        // taken down.
        stop.request_stop();
        if (sender.joinable()) sender.join();
        app.diagnostics.reset();
        test::PersonalChannelTest::TearDown();
    }
    void startSender() {
        // The thread owns its own reference to the queue and a copy of the stop token. Replacing q
        // afterwards does not affect the running sender, so a test that wants another queue calls
        // useQueue() first.
        sender = std::thread([q = q, token = stop.get_token()] { q->run(token); });
    }
    std::vector<sent> uploads() {
        // A copy is returned, so the test can look through it without the lock while the sender
        // goes on.
        std::lock_guard lk(sentMu);
        return sends;
    }
    // A signed-in owner is the hex SHA-256 of the token, so the queue file tells accounts apart
    // without holding the token. Signed out, the owner is "pending:" and the installation
    // identity.
    std::string accountOwner(const std::string& token = test::kAccountToken) { return sha256Hex(token); }
    std::string pendingOwner() { return "pending:0123456789abcdef0123456789abcdef"; }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& e : q->snapshot().events) out.push_back(e.Kind);
        return out;
    }
    json diskFile() { return json::parse(*readWholeFile(dir / "diagnostic-queue.json")); }
};

TEST_F(Diagnostics, AnEventAsRecordedAndStored) {
    // The positions 0 and 1 both resolve to the node "de" here, so the event names it twice. A
    // position without a channel, such as -1 or 5 in the next call, leaves its key out altogether.
    diagnostic(app, "manual_switch", Status{}, "", 0, 1, {}, 0);
    diagnostic(app, "connect", fail(sysError("dial tcp 198.51.100.7:443", ECONNREFUSED)), "", -1, 5, {}, 0);
    // Three rules in one call: the error's code "timeout" is stored and not the "verify" passed
    // along, the token is filtered out of the fields, and a code length of 99 is held at 32.
    diagnostic(app, "auth", fail(timeoutError(kDeadlineExceeded)), "verify", -1, -1,
               {{"email", "user@example.com"}, {"token", "x"}}, 99);
    auto d = q->snapshot();
    EXPECT_EQ(d.owner, accountOwner());
    ASSERT_EQ(d.events.size(), 3u);
    // Compared as text, because the order of the keys and the absence of empty ones are part of
    // the format. The second event keeps just the code "network" of its error; the address in the
    // message is not stored.
    EXPECT_EQ(diagnosticEventJSON(d.events[0]).dump(),
              R"({"id":"01000000000000000000000000000000","at":1800000000,"kind":"manual_switch","result":"ok","node_id":"de","previous_node_id":"de"})");
    EXPECT_EQ(diagnosticEventJSON(d.events[1]).dump(),
              R"({"id":"02000000000000000000000000000000","at":1800000000,"kind":"connect","result":"failed","code":"network"})");
    EXPECT_EQ(diagnosticEventJSON(d.events[2]).dump(),
              R"({"id":"03000000000000000000000000000000","at":1800000000,"kind":"auth","result":"failed","code":"timeout","fields":{"email":"user@example.com"},"code_length":32})");
    // The file holds the same, mode 0600.
    auto file = diskFile();
    EXPECT_EQ(file["owner"], accountOwner());
    EXPECT_EQ(file["events"].size(), 3u);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "diagnostic-queue.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Read back by the next start.
    DiagnosticsQueue next(app, q->installationID, "", "", "", {});
    // This second queue has no upload function; it is there to read the file and must find the
    // same events and owner.
    next.load();
    EXPECT_EQ(next.snapshot().events, d.events);
    EXPECT_EQ(next.snapshot().owner, d.owner);
}

TEST_F(Diagnostics, NothingIsRecordedWithoutAnAccountOrWithoutTheRandomSource) {
    // Without random bytes an event has no id, and it is dropped rather than stored with a made-up
    // one.
    q->random = [](unsigned char*, size_t) { return false; };
    diagnostic(app, "connect", Status{}, -1, 0);
    EXPECT_TRUE(q->snapshot().events.empty());
    auto account = app.account;
    app.account.reset();
    // The random source works again, so the missing account, without which there is no owner, is
    // now the sole reason.
    q->random = fixedRandom(1);
    diagnostic(app, "connect", Status{}, -1, 0);
    app.account = account;
    EXPECT_TRUE(q->snapshot().events.empty());
}

TEST_F(Diagnostics, OwnerHandOverAndDrop) {
    // "kept" tells whether the event recorded under the first token is still there after one
    // recorded under the second. Events from before a sign-in pass to the account that signs in; a
    // change away from an account discards what it had.
    struct row {
        const char* name;
        std::string before, after;  // tokens; empty: signed out
        bool kept;
    } rows[] = {
        {"signed out, then signed in: handed over", "", "token-a", true},
        {"one account, then another: dropped", "token-a", "token-b", false},
        {"signed in, then out: dropped", "token-a", "", false},
        {"the same account: kept", "token-a", "token-a", true},
        {"signed out throughout: kept", "", "", true},
    };
    for (const auto& r : rows) {
        setToken(r.before);
        diagnostic(app, "disconnect", Status{}, -1, -1);
        EXPECT_EQ(q->snapshot().owner, r.before.empty() ? pendingOwner() : accountOwner(r.before)) << r.name;
        setToken(r.after);
        // Changing the token does not touch the queue. Recording this event is what compares the
        // owners and hands over or drops the earlier ones.
        diagnostic(app, "connect", Status{}, -1, -1);
        auto k = kinds();
        EXPECT_EQ(k.back(), "connect") << r.name;
        EXPECT_EQ(std::count(k.begin(), k.end(), "disconnect") > 0, r.kept) << r.name;
        EXPECT_EQ(q->snapshot().owner, r.after.empty() ? pendingOwner() : accountOwner(r.after)) << r.name;
        // Start the next row from an empty queue of another owner.
        setToken("reset-" + std::string(r.name));
        // The owner moves when an event is recorded, so the token change needs one to take effect.
        // The next row's first event then finds another account and drops all that is left, this
        // event included.
        diagnostic(app, "reset", Status{}, -1, -1);
    }
}

TEST_F(Diagnostics, OldEventsGoAfterSevenDays) {
    diagnostic(app, "connect", Status{}, -1, -1);
    // The age is checked when an event is recorded, and the bound is inclusive: at exactly 604800
    // seconds the first event stays.
    clock.advance(std::chrono::hours(24 * 7));
    diagnostic(app, "disconnect", Status{}, -1, -1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"connect", "disconnect"}));  // exactly seven days: kept
    // One second more makes the first event 604801 seconds old and the second just 1 second old,
    // so the first alone goes.
    clock.advance(seconds(1));
    diagnostic(app, "manual_switch", Status{}, -1, -1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"disconnect", "manual_switch"}));
}

TEST_F(Diagnostics, AQueuePastOneMebibyteLosesItsOldestQuarterPlusOnePerPass) {
    // A file just under the limit, then one event more of the same size.
    diagnosticDisk d;
    // The owner must match the account, or the first recorded event would empty the queue before
    // its size mattered.
    d.owner = accountOwner();
    auto event = [](size_t i) {
        diagnosticEvent e;
        std::string id = std::to_string(i);
        // Ids are padded to 32 digits so that all events encode to the same length, equal to that
        // of the event recorded below. They also give each event's position, which shows later how
        // many were dropped.
        e.ID = std::string(32 - id.size(), '0') + id;
        // The current time keeps the seven-day rule out of this test.
        e.At = test::kNow;
        e.Kind = "disconnect";
        e.Result = "ok";
        e.Fields = {{"device_name", std::string(64, 'n')}};
        return e;
    };
    const size_t each = diagnosticEventJSON(event(0)).dump().size() + 1;
    // A first estimate: the encoded size of one event plus its comma, divided into the limit. It
    // leaves out the text around the list, so the loops below settle the exact number with the
    // real encoder.
    size_t n = kDiagnosticQueueLimit / each;
    for (size_t i = 0; i < n; ++i) d.events.push_back(event(i));
    while (encodeDiagnosticDisk(d).size() > kDiagnosticQueueLimit) d.events.pop_back();
    // Adds events until one is too many and takes that one back, so the file is full to within one
    // event and the next one recorded must cross the limit.
    for (;;) {
        d.events.push_back(event(d.events.size()));
        if (encodeDiagnosticDisk(d).size() > kDiagnosticQueueLimit) {
            d.events.pop_back();
            break;
        }
    }
    n = d.events.size();
    ASSERT_TRUE(writePrivateAtomic(dir / "diagnostic-queue.json", encodeDiagnosticDisk(d)));
    q->load();
    ASSERT_EQ(q->snapshot().events.size(), n);
    // Same kind, result and field as the stored events, hence the same size, and so certain not to
    // fit.
    diagnostic(app, "disconnect", Status{}, "", -1, -1, {{"device_name", std::string(64, 'n')}}, 0);
    // n + 1 events do not fit; one pass drops (n + 1) / 4 + 1 of the oldest.
    size_t total = n + 1, left = total - (total / 4 + 1);
    auto after = q->snapshot().events;
    ASSERT_EQ(after.size(), left);
    // The ids count from 0, so the first survivor's number equals the number dropped. With 4000
    // stored there would be 4001 in all, 1000 + 1 dropped, 3000 left, and the first of them would
    // be number 1001.
    EXPECT_EQ(after.front().ID, event(total - left).ID);
    EXPECT_EQ(after.back().ID, "01000000000000000000000000000000");
    EXPECT_LE(readWholeFile(dir / "diagnostic-queue.json")->size(), kDiagnosticQueueLimit);
}

TEST_F(Diagnostics, AQueueFileThatIsTooLargeOrBrokenIsNotTaken) {
    const std::string big = "{\"owner\":\"x\",\"events\":[]," + std::string(kDiagnosticQueueLimit, ' ') + "}";
    // The three are a file over the limit, an owner of the wrong type, and 5001 opening brackets
    // without an end. The empty owner afterwards shows that nothing of the file was taken over,
    // not even in part.
    for (const std::string& text : {big, std::string("{\"owner\":1}"), std::string("[") + std::string(5000, '[')}) {
        ASSERT_TRUE(writePrivateAtomic(dir / "diagnostic-queue.json", text));
        DiagnosticsQueue fresh(app, q->installationID, "", "", "", {});
        fresh.load();
        EXPECT_EQ(fresh.snapshot().owner, "");
    }
}

TEST_F(Diagnostics, WithoutAUsableHardwareIdentityTheBatchCarriesNoFingerprint) {
    // Replaces the queue from SetUp before the thread starts, because the thread keeps the one it
    // was started with.
    useQueue("");
    startSender();
    // Waits until the sender sleeps on the clock, so that the upload below comes from waking it
    // and not from its first look at the queue.
    clock.waitForSleepers(1);
    diagnostic(app, "auto_switch", Status{}, 0, 1);
    ASSERT_TRUE(waitFor([&] { return uploads().size() == 1; }));
    auto u = uploads()[0];
    std::vector<std::string> keys;
    for (auto it = u.batch.begin(); it != u.batch.end(); ++it) keys.push_back(it.key());
    // The key is left out, not sent as an empty string. ordered_json keeps the order of insertion,
    // so the comparison covers the order of the keys too.
    EXPECT_EQ(keys, (std::vector<std::string>{"installation_id", "version", "os", "events"}));
}

TEST_F(Diagnostics, UrgentEventsWakeTheSenderAtOnce) {
    startSender();
    clock.waitForSleepers(1);
    diagnostic(app, "connect", Status{}, -1, -1);
    // The 200 milliseconds are real time. The manual clock stands still meanwhile, so the sender's
    // timer cannot run out and an upload would mean that a plain successful connect had woken it.
    EXPECT_FALSE(waitFor([&] { return !uploads().empty(); }, milliseconds(200)));
    diagnostic(app, "auto_switch", Status{}, 0, 1);
    ASSERT_TRUE(waitFor([&] { return uploads().size() == 1; }));
    auto u = uploads()[0];
    EXPECT_EQ(u.owner, accountOwner());
    std::vector<std::string> keys;
    for (auto it = u.batch.begin(); it != u.batch.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"installation_id", "hardware_fingerprint", "version", "os", "events"}));
    EXPECT_EQ(u.batch["installation_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(u.batch["hardware_fingerprint"], "mac1:fp");
    EXPECT_EQ(u.batch["version"], "1.2.3");
    EXPECT_EQ(u.batch["os"], "14.5");
    // The urgent event takes the one already waiting along with it, the oldest first.
    EXPECT_EQ(u.batch["events"][0]["kind"], "connect");
    EXPECT_EQ(u.batch["events"][1]["kind"], "auto_switch");
    // The upload is recorded inside send, and the events leave the queue after it returns, so the
    // empty queue has to be waited for separately.
    ASSERT_TRUE(waitFor([&] { return q->snapshot().events.empty(); }));
    EXPECT_EQ(diskFile()["events"].size(), 0u);
}

TEST_F(Diagnostics, TwentyQueuedEventsAreUrgentAndABatchCarriesTwenty) {
    startSender();
    clock.waitForSleepers(1);
    // One short of the twenty at which the number alone makes the queue urgent.
    for (int i = 0; i < 19; ++i) diagnostic(app, "connect", Status{}, -1, -1);
    EXPECT_FALSE(waitFor([&] { return !uploads().empty(); }, milliseconds(200)));
    // The first of these is the twentieth and wakes the sender. There are 25 in all, so a batch of
    // 20 leaves 5, too few to cause another upload at once.
    for (int i = 0; i < 6; ++i) diagnostic(app, "disconnect", Status{}, -1, -1);
    ASSERT_TRUE(waitFor([&] { return uploads().size() == 1; }));
    EXPECT_EQ(uploads()[0].batch["events"].size(), 20u);
    EXPECT_EQ(uploads()[0].batch["events"][0]["id"], "01000000000000000000000000000000");  // oldest first
    ASSERT_TRUE(waitFor([&] { return q->snapshot().events.size() == 5u; }));
}

TEST_F(Diagnostics, FailedUploadsStretchTheWait) {
    // The sender is the only one to sleep here, so a clock that moves by
    // every sleep's own length gives the waits exactly.
    ManualClock running(SysTime(seconds(test::kNow)), true);
    // Takes the place of the fixture's clock for this test. The sender sleeps on it, so the thread
    // has to be joined before the end of this scope.
    ScopedClock scoped(running);
    diagnostic(app, "connect", Status{}, -1, -1);
    // Set before the thread starts, since the sender reads it without knowing of a change.
    q->send = [this](const callContext& ctx, const std::string& owner, const ordered_json& batch) -> Status {
        size_t n = 0;
        {
            // The lock has its own block: held during the wait below, it would block uploads() and
            // with it the test that is to stop the sender.
            std::lock_guard lk(sentMu);
            sends.push_back({steadyNow(), owner, batch});
            n = sends.size();
        }
        // Enough seen: hold the sender until the test stops it.
        while (n >= 7 && !ctx.canceled()) std::this_thread::sleep_for(milliseconds(5));
        return fail("no node");
    };
    startSender();
    // Seven uploads give the six gaps checked below.
    ASSERT_TRUE(waitFor([&] { return uploads().size() >= 7; }));
    stop.request_stop();
    sender.join();
    auto u = uploads();
    // The first after the 30-second timer, then the retry plus the 10-second pause.
    EXPECT_EQ(u[0].at - MonoTime(std::chrono::hours(1000)), seconds(30));
    // The retries are 30, 60, 120, 240, 300 and 300 seconds, and the pause adds 10 to each: 40,
    // 70, 130, 250, 310, 310.
    const int gaps[] = {40, 70, 130, 250, 310, 310};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::chrono::duration_cast<seconds>(u[i + 1].at - u[i].at).count(), gaps[i]) << i;
    EXPECT_EQ(q->snapshot().events.size(), 1u);  // kept for the next try
}

TEST_F(Diagnostics, SignedOutNothingIsSentAndAfterSignInItIsSentAsTheAccount) {
    setToken("");
    diagnostic(app, "connect", fail("x"), -1, -1);  // urgent
    // The return value is the next retry. Being signed out is not a failed upload, so it stays
    // zero and the events wait without a growing delay.
    EXPECT_EQ(q->sendOnce({}, seconds(0)), seconds(0));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(q->snapshot().owner, pendingOwner());
    setToken("token-a");
    // No event is recorded between the sign-in and this call, so sendOnce itself must hand the
    // pending events to the account before it sends them.
    EXPECT_EQ(q->sendOnce({}, seconds(0)), seconds(0));
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].owner, accountOwner("token-a"));
    EXPECT_EQ(uploads()[0].batch["events"].size(), 1u);
    EXPECT_TRUE(q->snapshot().events.empty());
}

TEST_F(Diagnostics, EventsOfOneAccountAreNeverSentAsAnother) {
    setToken("token-a");
    diagnostic(app, "connect", Status{}, -1, -1);
    // The owner is compared again at sending time, because the account may have changed since the
    // last event was recorded.
    setToken("token-b");
    (void)q->sendOnce({}, seconds(0));
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(q->snapshot().events.empty());
    EXPECT_EQ(q->snapshot().owner, accountOwner("token-b"));
    // The file is rewritten too; otherwise the next start would load the first account's events
    // again.
    EXPECT_EQ(diskFile()["owner"], accountOwner("token-b"));
}

TEST_F(Diagnostics, EventsOfAnOwnerThatChangedDuringTheUploadStay) {
    diagnostic(app, "connect", Status{}, -1, -1);
    // The upload function itself records an event, so sendOnce must not hold any lock that
    // recording needs while it calls it; the test would hang.
    q->send = [this](const callContext&, const std::string&, const ordered_json&) -> Status {
        // Another account signs in while the batch travels.
        setToken("token-b");
        diagnostic(app, "disconnect", Status{}, -1, -1);
        return {};
    };
    (void)q->sendOnce({}, seconds(0));
    // The first event went with the change of owner. After the upload succeeds, sendOnce must not
    // clear the new account's event as if it had been in the batch it sent.
    EXPECT_EQ(kinds(), std::vector<std::string>{"disconnect"});
}

// --- uploads through the personal channel ---

TEST_F(Diagnostics, UploadsReachTheProviderOverPinnedTLSWithTheToken) {
    std::string token = api.signIn("user@example.com");
    setToken(token);
    ordered_json batch = {{"installation_id", "x"}, {"events", ordered_json::array()}};
    // Called directly, without the queue, to test the path to the provider. The owner passed must
    // match the token in use, as the first row of the next test shows.
    Status st = app.account->sendDiagnostics({}, accountOwner(token), batch);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(api.diagnosticBatches().size(), 1u);
    // The conversion to plain json drops the order of the keys, so the contents alone are
    // compared.
    EXPECT_EQ(api.diagnosticBatches()[0], json(batch));
    auto r = api.requestsTo("/v1/events").back();
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.violation, "");
    // The request went through a session on the personal channel rather than over a direct
    // connection.
    EXPECT_EQ(openings().back().channel, "center-de-main");
}

TEST_F(Diagnostics, UploadRefusals) {
    std::string token = api.signIn("user@example.com");
    setToken(token);
    // The status tells the two kinds of refusal apart: 0 means that the error carries no answer
    // from the provider, as with a wrong owner, a missing or changed route or a failed session.
    // Otherwise it is the provider's own status. Just 200 counts as success, so 202 is a refusal
    // as well.
    struct row {
        const char* name;
        std::function<void()> prepare;
        std::string owner;
        std::string want;
        int status = 0;
    } rows[] = {
        {"another owner", [] {}, sha256Hex("other"), kDiagnosticRouteUnavailable},
        {"no route", [&] { std::lock_guard lk(app.mu); app.active = 7; }, accountOwner(token),
         kDiagnosticRouteUnavailable},
        {"the channel changes while the session opens",
         [&] { onOpen = [&] { std::lock_guard lk(app.mu); app.active = 1; }; }, accountOwner(token),
         kDiagnosticRouteChanged},
        {"the session cannot open", [&] { refuseSessions = true; }, accountOwner(token), "no node"},
        {"the provider refuses", [&] { api.script("POST", "/v1/events", test::FakeReply::json(503, R"({"error":"busy"})")); },
         accountOwner(token), "центр: diagnostics_rejected (503)", 503},
        {"a success other than 200", [&] { api.script("POST", "/v1/events", test::FakeReply::json(202, "{}")); },
         accountOwner(token), "центр: diagnostics_rejected (202)", 202},
    };
    for (const auto& r : rows) {
        {
            // The block releases the lock before prepare() runs, since some rows take app.mu
            // themselves. Route, hook, session switch and scripts are all put back, or one row's
            // refusal would also decide the next.
            std::lock_guard lk(app.mu);
            app.active = 0;
        }
        onOpen = nullptr;
        refuseSessions = false;
        api.clearScripts();
        r.prepare();
        Status st = app.account->sendDiagnostics({}, r.owner, ordered_json::object());
        ASSERT_FALSE(st) << r.name;
        EXPECT_EQ(st.error().message, r.want) << r.name;
        // Null for errors made on this side, which is why the comparison falls back to 0.
        const centerAPIError* refusal = findCenterAPIError(st.error());
        EXPECT_EQ(refusal ? refusal->Status : 0, r.status) << r.name;
    }
    EXPECT_TRUE(api.diagnosticBatches().empty());
}

// --- the account routes ---

TEST_F(Diagnostics, AccountRoutesAddTheIdentityAndRecordTheirCalls) {
    std::vector<CenterAPICall> seen;
    auto remember = [&](int status, ordered_json data) {
        // status and data are copied because they are parameters of the outer lambda, while seen
        // is shared by reference and must outlive the scripted service's calls.
        return [&seen, status, data](const CenterAPICall& c) -> Result<test::FakeService::APIAnswer> {
            seen.push_back(c);
            return test::FakeService::APIAnswer{status, data};
        };
    };
    service.script("POST /v1/auth/request", remember(200, {{"challenge_id", "c1"}}));
    // The caller sends an identity of its own, and the service must replace it with the queue's,
    // so a client cannot choose what the provider sees.
    auto r = call("POST", "/account/auth/request", R"({"email":"user@example.com","installation_id":"forged"})");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].Body);
    EXPECT_EQ((*seen[0].Body)["installation_id"], q->installationID);
    EXPECT_TRUE(kinds().empty());  // a sign-in call that worked records nothing

    // The script returns an error instead of an answer, as if the connection had failed. That is
    // what makes the next call record an event.
    service.script("POST /v1/auth/verify", [](const CenterAPICall&) -> Result<test::FakeService::APIAnswer> {
        return fail(timeoutError("read tcp 127.0.0.1:1: i/o timeout"));
    });
    // The code counts without its spaces, so the event holds the length 6 and not the digits. The
    // address has a display name, which the field filter rejects, so the event has no fields.
    r = call("POST", "/account/auth/verify", R"({"challenge_id":"c1","code":" 123456 ","email":"User <user@example.com>"})");
    EXPECT_EQ(r.status, 400);
    service.answer("POST /v1/auth/verify", 400, {{"error", "invalid_code"}});
    r = call("POST", "/account/auth/verify", R"({"challenge_id":"c1","code":"1"})");
    EXPECT_EQ(r.status, 400);
    // For pairing a refusal is recorded, unlike for the sign-in just before: "already_used"
    // becomes the code "used" and the requested name becomes the field device_name.
    service.answer("POST /v1/pair/requests", 409, {{"error", "already_used"}});
    r = call("POST", "/account/pair/requests", R"({"name":"Новый Mac"})");
    EXPECT_EQ(r.status, 409);
    r = call("POST", "/diagnostics/action", R"({"action":"plans_open"})");
    EXPECT_EQ(r.status, 200);

    auto events = q->snapshot().events;
    // Five calls leave three events: the successful request and the refused code add nothing.
    ASSERT_EQ(events.size(), 3u);
    // The verify that failed on the way; the provider's refusal records nothing.
    EXPECT_EQ(diagnosticEventJSON(events[0]).dump(),
              R"({"id":")" + events[0].ID + R"(","at":1800000000,"kind":"auth","result":"failed","code":"timeout","code_length":6})");
    EXPECT_EQ(diagnosticEventJSON(events[1]).dump(),
              R"({"id":")" + events[1].ID +
                  R"(","at":1800000000,"kind":"device_action","result":"failed","code":"used","fields":{"device_name":"Новый Mac"}})");
    EXPECT_EQ(diagnosticEventJSON(events[2]).dump(),
              R"({"id":")" + events[2].ID + R"(","at":1800000000,"kind":"action","result":"ok","code":"plans_open"})");
}

TEST_F(Diagnostics, WithoutDiagnosticsTheRoutesAddNoIdentity) {
    // Stands for a start on which diagnostics stayed off; the account routes have to work without
    // the queue.
    app.diagnostics.reset();
    std::vector<CenterAPICall> seen;
    service.script("POST /v1/auth/request", [&](const CenterAPICall& c) -> Result<test::FakeService::APIAnswer> {
        seen.push_back(c);
        return test::FakeService::APIAnswer{200, {{"challenge_id", "c1"}}};
    });
    EXPECT_EQ(call("POST", "/account/auth/request", R"({"email":"user@example.com"})").status, 200);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].Body);
    // The key must be absent and not empty, so the provider can tell that there is no identity.
    EXPECT_FALSE(seen[0].Body->contains("installation_id"));
}

}  // namespace
}  // namespace velor
