// The migration preflight: the safe file read and the directory chain, the
// choice of the channel, the preparation in process against the fake
// provider (reached through a SOCKS entry of the test in place of the staged
// engine) with snapshots the test hands out, and the one-shot's own refusals
// as a whole process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <fstream>

#include "common/private_file.h"
#include "common/read_file.h"
#include "common/token_binding.h"
#include "helper/account/center_relay.h"
#include "helper/account/preflight.h"
#include "helper/app.h"
#include "helper/same_channel.h"
#include "tests/support/bootstrap_maker.h"
#include "tests/support/fake_provider.h"
#include "tests/support/fake_socks.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/range_host.h"

namespace velor {
namespace {

namespace fs = std::filesystem;

// Tests the migration preflight from its parts up to the whole process: the file read, the
// directory chain, the choice of a channel, the preparation with its dependencies replaced, and
// the refusals of the helper program. In the middle part a signed list and a matching profile feed
// the snapshots, prepareCurrentCenterRoute turns them into a cache file, and the tests read that
// file back. The tests are mostly tables whose rows name the expected result or message. Those
// that need folders owned by root or the one-shot's root mode skip themselves under another
// effective uid. The rows of the process test build on each other, so their order matters.
bool asRoot() { return ::geteuid() == 0; }

// --- the safe read and the directory chain ---

TEST(PreflightFile, OnlyARegularFileOfTheOwnerModeAndSize) {
    test::TempDir dir;
    const std::string file = dir / "f";
    ASSERT_TRUE(writePrivateAtomic(file, "content"));
    // Files made here belong to the effective user, so me + 1 is a foreign owner without a second
    // account or a chown.
    const uint32_t me = ::geteuid();
    // The file holds the 7 bytes of "content", so a limit of 7 accepts it and a limit of 6 refuses
    // it. A mode of 0 turns the mode check off, which leaves the file type as the reason in the
    // folder and FIFO rows.
    struct row {
        const char* name;
        std::string path;
        size_t limit;
        uint32_t uid;
        unsigned mode;
        std::string want;  // the content, or the error text
    } rows[] = {
        {"as required", file, 64, me, 0600, "content"},
        {"any mode", file, 64, me, 0, "content"},
        {"exactly the limit", file, 7, me, 0600, "content"},
        {"one byte too large", file, 6, me, 0600, kUnsafePreflightFile},
        {"another owner", file, 64, me + 1, 0600, kUnsafePreflightFile},
        {"another mode", file, 64, me, 0644, kUnsafePreflightFile},
        {"a link", dir / "link", 64, me, 0600, "open " + (dir / "link") + ": too many levels of symbolic links"},
        {"a folder", dir / "sub", 64, me, 0, kUnsafePreflightFile},
        {"a FIFO", dir / "fifo", 64, me, 0, kUnsafePreflightFile},
        {"missing", dir / "none", 64, me, 0600, "open " + (dir / "none") + ": no such file or directory"},
    };
    // The rows above hold only paths, so these can be made afterwards. The link leads to a file
    // that would be accepted, so its refusal is due to the link itself.
    fs::create_symlink(file, dir / "link");
    fs::create_directory(dir / "sub");
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here: a
    // read that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const auto& r : rows) {
        auto got = readPreflightFile(r.path, r.limit, r.uid, r.mode);
        // Content and error text share one column; no expected error reads "content", so the two
        // cannot be confused.
        EXPECT_EQ(got ? *got : got.error().message, r.want) << r.name;
    }
    // The errno is kept next to the text, which lets a caller tell a missing file from one that
    // breaks the rules.
    auto none = readPreflightFile(dir / "none", 64, me, 0600);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ENOENT);
}

TEST(PreflightParents, CanonicalRealRootDirectoriesOnly) {
    if (!asRoot()) GTEST_SKIP() << "needs root: the chain must be root's";
    // Outside the platform's root the walk goes up to "/": the temporary
    // folders above the test's own are judged too, so the refusals below are
    // made inside the test's folder, where they are met first.
    test::TempDir base;
    const std::string top = base.path();
    // The bad mode or owner goes on the outer folder and inner stays as it was created, so a
    // refusal shows that parents are judged too. The mode is set by chmod afterwards because the
    // umask would take bits away at creation.
    fs::create_directories(top + "/open/inner");
    ::chmod((top + "/open").c_str(), 0777);
    fs::create_directories(top + "/group/inner");
    ::chmod((top + "/group").c_str(), 0770);
    fs::create_directories(top + "/theirs/inner");
    ::chown((top + "/theirs").c_str(), 501, 0);
    // The target is acceptable as a plain path, since /usr/bin passes below, so it is the link
    // that gets refused.
    fs::create_directory_symlink("/usr", top + "/link");
    // The first five rows fail on the spelling alone, even where the path leads to an existing
    // folder, as /usr/../usr does.
    struct row {
        const char* name;
        std::string path;
        std::string want;  // empty: accepted
    } rows[] = {
        {"relative", "tmp/x", "absolute canonical directory required"},
        {"a trailing slash", "/usr/", "absolute canonical directory required"},
        {"a dot", "/usr/./bin", "absolute canonical directory required"},
        {"a dot-dot", "/usr/../usr", "absolute canonical directory required"},
        {"a double slash", "//usr", "absolute canonical directory required"},
        {"a world-writable parent", top + "/open/inner", "unsafe root directory"},
        {"a group-writable parent", top + "/group/inner", "unsafe root directory"},
        {"a parent of another user", top + "/theirs/inner", "unsafe root directory"},
        {"a link", top + "/link", "unsafe root directory"},
        {"missing", "/nonexistent-velor-dir", "lstat /nonexistent-velor-dir: no such file or directory"},
        {"the root itself", "/", ""},
        {"/usr/bin", "/usr/bin", ""},
    };
    for (const auto& r : rows) {
        Status s = preflightRootParents(r.path);
        // Success becomes the empty string, so accepted and refused paths are compared in the same
        // way.
        EXPECT_EQ(s ? std::string() : s.error().message, r.want) << r.name;
    }
}

TEST(PreflightSelection, TheActiveChannelOrExactlyOneOfTheGivenID) {
    Reply status;
    status.Version = kProtocolVersion;
    // Two channels share the id "b", so naming it is ambiguous, while "a" is both unique and the
    // active one.
    status.Channels.resize(3);
    status.Channels[0].ID = "a";
    status.Channels[1].ID = "b";
    status.Channels[2].ID = "b";
    status.Active = 0;
    const std::string notReady = "помощник должен быть отключён и иметь выбранный канал";
    const std::string ambiguous = "выбранный для переноса канал отсутствует или неоднозначен";
    // Valid indexes here are 0 to 2. The row with index 3 also names the existing channel "a" and
    // still gets the not-ready message, so the service's state is judged before the id is looked
    // up.
    struct row {
        const char* name;
        std::function<void(Reply&)> change;
        std::string id;
        std::string want;  // the channel id, or the error
    } rows[] = {
        {"the active one", [](Reply&) {}, "", "a"},
        {"named", [](Reply&) {}, "a", "a"},
        {"named twice", [](Reply&) {}, "b", ambiguous},
        {"not there", [](Reply&) {}, "c", ambiguous},
        {"running", [](Reply& r) { r.Running = true; }, "", notReady},
        {"an index past the list", [](Reply& r) { r.Active = 3; }, "a", notReady},
        {"a negative index", [](Reply& r) { r.Active = -1; }, "", notReady},
    };
    for (const auto& r : rows) {
        // Each row changes a copy, so one row's change does not reach the next.
        Reply s = status;
        r.change(s);
        auto got = preflightSelectedChannel(r.id, s);
        EXPECT_EQ(got ? got->ID : got.error().message, r.want) << r.name;
    }
}

// --- the preparation in process ---

constexpr uint32_t kOwner = 501;
const std::string kToken = "device-token-501";

// A fixture in which an untouched run succeeds: the snapshots agree, the profile holds exactly one
// channel, and the selection matches it. The tests then break one condition at a time. The members
// are public because the rows' lambdas receive a Preparation by reference, and protected members
// could not be reached that way from a test class derived from it.
class Preparation : public ::testing::Test {
public:
    test::TempDir state;
    test::TestCA ca;
    test::FakeProvider api{std::vector<std::string>{"trial-1"}};
    // Declared after api, whose port it needs while being initialised.
    test::FakeSocks socks{[this] {
        test::FakeSocksOptions o;
        o.forward = {{"127.0.0.1:40482", api.port("trial-1")}};
        return o;
    }()};
    test::TestBootstrap signedList;
    bootstrap list;
    Channel selected;  // the service's credential-free copy
    App app;
    std::vector<centerPreflightSnapshot> snapshots;  // handed out in turn, the last one again
    // Counts the snapshots taken and also picks the next one; it keeps growing past the end of the
    // list.
    size_t taken = 0;
    int opened = 0;

    void SetUp() override {
        // Set before body() is called, so that the list decoded below carries the certificate and
        // fingerprint of this run.
        signedList.channelCA = ca.certPEM();
        signedList.fingerprint = api.fingerprint();
        auto decoded = decodeBootstrap(signedList.body());
        ASSERT_TRUE(decoded) << decoded.error().message;
        list = *decoded;
        // The profile is built from the nodes of the signed list, so the two agree on the node.
        // The word "personal" comes back as the channel's password in the cache.
        api.setProfile(test::profileNodesFrom(signedList.nodes, "personal"), signedList.channelCA);
        std::string token = api.signIn("user@example.com");
        app.stateDir = state.path();
        centerPreflightSnapshot s;
        s.Owner = kOwner;
        s.Token = token;
        s.Bootstrap = list;
        // Left empty for now: the channel is known only after the profile has been read, and that
        // read takes its token from snapshots[0].
        s.Selected = Channel{};
        s.PreviousSelection = "center-trial-1-main";
        snapshots = {s};
        // The selected channel as the service reports the profile's one channel.
        auto profile = profileChannels();
        ASSERT_EQ(profile.size(), 1u);
        // Kept in the form without credentials, which is also the form the cached channel is
        // reduced to before the two are compared.
        selected = publicChannels(profile)[0];
        snapshots[0].Selected = selected;
    }

    std::vector<Channel> profileChannels() {
        centerSession s = session();
        // Without a snapshot the token is empty; SetUp fills the list before its first call, so
        // the sign-in token is used there.
        auto p = readCenterProfile({}, s, list, snapshots.empty() ? std::string() : snapshots[0].Token);
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        // A failed read has already been recorded as a failure; the empty list then stops SetUp at
        // its size check.
        return p ? *p->channels(list) : std::vector<Channel>{};
    }
    centerSession session() {
        centerSession s;
        s.client = privateCenterClient(socks.port(), "secret", *pinnedTLS(api.fingerprint()));
        return s;
    }
    // The owner's uid is part of the file name: credentials/501.center-route under the state
    // folder.
    std::string routePath() const { return state / ("credentials/" + std::to_string(kOwner) + ".center-route"); }

    // Runs the real preparation with two dependencies replaced: the snapshots come from the list,
    // and the session goes to the fake provider instead of through a started engine.
    Status run() {
        preflightDependencies d;
        d.snapshot = [this]() -> Result<centerPreflightSnapshot> {
            // With one snapshot both calls get index 0, so nothing seems to change; with two, the
            // second call gets index 1. The list must not be empty, or size() - 1 would wrap
            // around.
            const auto& s = snapshots[std::min(taken++, snapshots.size() - 1)];
            // An empty token stands for a snapshot that cannot be taken, which is how the rows
            // make either the first or the second one fail.
            if (s.Token.empty()) return fail("missing root credential");
            return s;
        };
        d.open = [this](const callContext&, const std::string& engine, const bootstrap& b,
                        const Channel& c) -> Result<centerSession> {
            ++opened;
            EXPECT_EQ(engine, "/staged/netcore");
            // The session has to be opened through the trial channel of the signed list, not
            // through the credential-free channel of the snapshot.
            EXPECT_EQ(c, *trialCenterChannel(b));
            return session();
        };
        // Only compared in the opener above; no program is started from this path.
        d.enginePath = "/staged/netcore";
        return prepareCurrentCenterRoute({}, app, d);
    }
    // Gives the error text, or the empty string for success, so that a row needs a single
    // comparison.
    std::string outcome() {
        Status st = run();
        return st ? std::string() : st.error().message;
    }
};

TEST_F(Preparation, WritesTheCacheOfTheSelectedChannelAndReadsItBack) {
    ASSERT_EQ(outcome(), "");
    // One snapshot before the work and one after it, to notice a sign-in or a selection that
    // changed in between.
    EXPECT_EQ(taken, 2u);
    // Reads the cache back with the same owner, token and list it was written for.
    auto cache = readCenterRoute(app, kOwner, snapshots[0].Token, list);
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_FALSE(cache->Pending);
    EXPECT_EQ(cache->Serial, list.Serial);
    EXPECT_EQ(cache->Binding, updateTokenBinding(snapshots[0].Token));
    EXPECT_EQ(cache->Channel.Password, "personal");  // with its credentials
    // The cached channel has its credentials and selected has none, so the cached one is stripped
    // before the comparison.
    EXPECT_TRUE(sameMigrationChannel(publicChannels({cache->Channel})[0], selected));
    struct stat st{};
    ASSERT_EQ(::stat(routePath().c_str(), &st), 0);
    // The file holds the channel's password, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto seen = api.requestsTo("/v1/profile");
    // SetUp reads the profile too; the last request is the preparation's own and must carry the
    // token from the snapshot.
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer " + snapshots[0].Token);
}

TEST_F(Preparation, EveryRefusalLeavesThePreviousCacheAsItWas) {
    struct row {
        const char* name;
        std::function<void(Preparation&)> arrange;
        std::string want;
    } rows[] = {
        {"the first snapshot fails", [](Preparation& p) { p.snapshots[0].Token.clear(); },
         "preflight: начальная проверка владельца и выбранной ноды не пройдена"},
        {"a channel of another node", [](Preparation& p) { p.snapshots[0].Selected.Server = "198.51.100.99"; },
         "preflight: текущая нода не совпадает с подписанным endpoint"},
        {"an id of another node", [](Preparation& p) { p.snapshots[0].Selected.ID = "center-trial-2-main"; },
         "preflight: текущая нода не совпадает с подписанным endpoint"},
        {"the node's prefix alone", [](Preparation& p) { p.snapshots[0].Selected.ID = "center-trial-1-"; },
         "preflight: текущая нода не совпадает с подписанным endpoint"},
        {"the provider refuses the token",
         [](Preparation& p) { p.api.script("GET", "/v1/profile", test::FakeReply::json(401, R"({"error":"unauthorized"})")); },
         "preflight: личный профиль через текущую ноду не подтверждён"},
        {"the channel twice in the profile",
         [](Preparation& p) {
             // The copied node goes by the same id, so the selected channel matches two entries of
             // the profile where exactly one is required.
             auto nodes = test::profileNodesFrom(p.signedList.nodes, "personal");
             auto twin = nodes[0];
             twin.nodeID = "trial-1";
             nodes.push_back(twin);
             p.api.setProfile(nodes, p.signedList.channelCA);
         },
         "preflight: профиль не содержит ровно один прежний выбранный канал"},
        {"the channel not in the profile",
         [](Preparation& p) { p.snapshots[0].Selected.Name = "renamed"; },
         "preflight: профиль не содержит ровно один прежний выбранный канал"},
        {"the selection changes between the snapshots",
         [](Preparation& p) {
             // The first snapshot stays valid, so the run gets through the earlier steps and fails
             // only when the second one is compared with it.
             p.snapshots.push_back(p.snapshots[0]);
             p.snapshots[1].PreviousSelection = "lab-1";
         },
         "preflight: вход, владелец, подписанный список или выбор изменились"},
        {"the token changes between the snapshots",
         [](Preparation& p) {
             // The new token is not empty, so the second snapshot is still taken successfully and
             // it is the comparison that fails.
             p.snapshots.push_back(p.snapshots[0]);
             p.snapshots[1].Token = "another";
         },
         "preflight: вход, владелец, подписанный список или выбор изменились"},
        {"the second snapshot fails",
         [](Preparation& p) {
             // A second snapshot that cannot be taken ends with the same message as one that
             // differs.
             p.snapshots.push_back(p.snapshots[0]);
             p.snapshots[1].Token.clear();
         },
         "preflight: вход, владелец, подписанный список или выбор изменились"},
    };
    // The preparation would not write this text itself, so finding it again byte for byte shows
    // that a refused run did not leave a new cache in its place.
    const std::string before = R"({"kept":"as it was"})";
    for (const auto& r : rows) {
        // SetUp runs once for the whole table, so each row starts by resetting the scripted
        // replies, the profile, the cache file and the counter; the snapshots are put back at the
        // end.
        auto saved = snapshots;
        api.clearScripts();
        api.setProfile(test::profileNodesFrom(signedList.nodes, "personal"), signedList.channelCA);
        fs::create_directories(state / "credentials");
        ASSERT_TRUE(writePrivateAtomic(routePath(), before));
        // A finished run may leave this at 2. Carried over, a row with two snapshots would be
        // given its changed one first and fail at an earlier step.
        taken = 0;
        r.arrange(*this);
        EXPECT_EQ(outcome(), r.want) << r.name;
        EXPECT_EQ(*readWholeFile(routePath()), before) << r.name;
        snapshots = saved;
    }
}

TEST_F(Preparation, APreviousCacheThatFailsItsCheckStopsBeforeAnyWrite) {
    fs::create_directories(state / "credentials");
    ASSERT_TRUE(writePrivateAtomic(routePath(), "old"));
    // The file was private until here; with 0644 others may read it, which is not allowed for a
    // cache that holds a password.
    ASSERT_EQ(::chmod(routePath().c_str(), 0644), 0);
    EXPECT_EQ(outcome(), "preflight: прежний кеш не прошёл проверку");
    // The refusal must neither replace nor remove the old file.
    EXPECT_EQ(*readWholeFile(routePath()), "old");
}

// --- the one-shot as a whole process ---

struct oneShot {
    // Stays -1 when the process could not be started, which differs from the status 1 that the
    // rows expect.
    int status = -1;
    std::string out, err;
};

// Runs the test build of the helper to its end, with both outputs sent to files. They are read
// before returning, because the temporary folder lasts only as long as this function.
oneShot runHelper(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    test::TempDir logs;
    std::vector<std::string> argv = {test::binDir() + "/helper-test"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = test::spawnProcess(argv, env, logs / "out", logs / "err");
    oneShot r;
    if (pid < 0) return r;
    auto st = test::waitExit(pid, std::chrono::seconds(60));
    // A helper still running after 60 seconds is killed, so a hang becomes a failed row instead of
    // blocking the whole test.
    if (!st) st = test::stopProcess(pid, SIGKILL);
    r.status = *st;
    r.out = readWholeFile(logs / "out").value_or("");
    r.err = readWholeFile(logs / "err").value_or("");
    return r;
}

TEST(PreflightProcess, RefusalsBeforeAnyCheckOfTheInstalledState) {
    if (!asRoot()) GTEST_SKIP() << "needs root: the one-shot runs as root";
    test::TempDir root;  // a simulated root of root's own
    // A fixed mode keeps the result independent of how the temporary folder was created; a root
    // writable by others would bring refusals of its own.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    for (const char* d : {"/Library/Application Support/Velor", "/Library/PrivilegedHelperTools/Velor", "/stage"})
        fs::create_directories(root.path() + d);
    const std::string stage = root.path() + "/stage";
    ASSERT_EQ(::chmod(stage.c_str(), 0700), 0);
    // Well-formed but made up: 64 hexadecimal digits pass the argument checks, and these rows end
    // before a hash of an installed helper would matter.
    const std::string hash(64, 'a');
    // Nothing is undone between rows. The stage goes to 0755, then to 0700 with owner 501, then
    // back to root; after that the engine appears with mode 0775 and is still so in the last row.
    // That row expects the complaint about the state folder, so the state folder is checked before
    // the staged engine.
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> arrange;
        std::string want;
    } rows[] = {
        {"uid 0", {"-prepare-current-center-route", stage, "-expected-console-uid", "0", "-expected-helper-sha256", hash},
         [] {}, "preflight: нужны root, ожидаемый UID и SHA256 прежнего helper"},
        {"a short hash", {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", "abc"},
         [] {}, "preflight: нужны root, ожидаемый UID и SHA256 прежнего helper"},
        {"a hash that is not hexadecimal",
         {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", std::string(64, 'z')},
         [] {}, "preflight: неверный SHA256"},
        {"a staging path with a dot-dot",
         {"-prepare-current-center-route", stage + "/../stage", "-expected-console-uid", "501", "-expected-helper-sha256", hash},
         [] {}, "preflight: staging имеет небезопасных родителей"},
        {"a staging folder of mode 0755",
         {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", hash},
         [&] { ::chmod(stage.c_str(), 0755); }, "preflight: staging должен принадлежать root и иметь права 0700"},
        {"a staging folder another user owns",
         {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", hash},
         [&] {
             ::chmod(stage.c_str(), 0700);
             ::chown(stage.c_str(), 501, 0);
         },
         "preflight: staging имеет небезопасных родителей"},
        {"no staged engine",
         {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", hash},
         [&] { ::chown(stage.c_str(), 0, 0); }, "preflight: небезопасный staged netcore"},
        {"a staged engine of mode 0775",
         {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", hash},
         [&] {
             // The engine's content plays no part: the mode lets the group write to it, and that
             // is enough for the refusal.
             std::ofstream(stage + "/netcore") << "#!/bin/sh\n";
             ::chmod((stage + "/netcore").c_str(), 0775);
         },
         "preflight: небезопасный staged netcore"},
        {"a world-writable state folder",
         {"-prepare-current-center-route", stage, "-expected-console-uid", "501", "-expected-helper-sha256", hash},
         [&] { ::chmod((root.path() + "/Library/Application Support/Velor").c_str(), 0777); },
         "preflight: небезопасный каталог состояния"},
    };
    for (const auto& r : rows) {
        r.arrange();
        // The environment points the helper at the simulated root, so it looks for its folders
        // there and not in the system's own.
        auto res = runHelper(r.args, {"VELOR_SIM_ROOT=" + root.path(), "PATH=/usr/bin:/bin"});
        EXPECT_EQ(res.status, 1) << r.name << "\n" << res.err;
        // Searches for the message instead of comparing the whole output, so other lines on the
        // error stream do no harm.
        EXPECT_NE(res.err.find(r.want), std::string::npos) << r.name << "\n" << res.err;
        // The installation could take this line for success, so a refused run must not print it.
        EXPECT_EQ(res.out.find("preflight: текущий вход сохранён"), std::string::npos) << r.name;
    }
}

}  // namespace
}  // namespace velor
