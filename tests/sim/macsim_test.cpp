/*
 * Checks how a simulated root is laid out, how installed tools find the root they belong to, and
 * how macsim reads and edits its state. The layout tests build temporary roots of their own, while
 * the command tests share one root for the process and reset it first. Edits go in by running
 * macsim as a tool and are read back from the state, the files or the platform calls, so both
 * sides must agree. Console changes need root and are left out without it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "sim/install.h"
#include "sim/keychain.h"
#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/simroot.h"

namespace velor::sim {
namespace {

namespace fs = std::filesystem;
using test::processSimRoot;

// GoogleTest runs this SetUp before the first test, so the shared root exists before any test or
// tool needs it.
struct SimRootEnvironment : ::testing::Environment {
    void SetUp() override { processSimRoot(); }
};
// Registered during static initialization, before the tests start. GoogleTest owns the object and
// deletes it, so it must not be freed here.
const auto* const kSimEnv = ::testing::AddGlobalTestEnvironment(new SimRootEnvironment);

TEST(InstallRoot, LaysOutTheSystem) {
    test::TempDir dir;
    std::string macsim = test::binDir() + "/macsim";
    ASSERT_TRUE(installRoot(dir.path(), macsim));
    // The empty path is the root folder itself. The expected modes are exact and include the
    // sticky bit of the two tmp rows.
    struct Folder {
        const char* path;
        mode_t mode;
    } folders[] = {
        {"", 0755},
        {"/Library/Application Support", 0755},
        {"/Library/PrivilegedHelperTools", 0755},
        {"/Library/LaunchDaemons", 0755},
        {"/Library/Logs", 0755},
        {"/Users", 0755},
        {"/private/tmp", 01777},
        {"/var/run", 0755},  // through the /var link
        {"/tmp", 01777},
    };
    for (const auto& f : folders) {
        struct stat st {};
        // Here stat follows links, so /tmp and /var/run are checked at the folders they lead to.
        ASSERT_EQ(::stat((dir.path() + f.path).c_str(), &st), 0) << f.path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << f.path;
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    }
    // The link is relative, so it stays inside the simulated root; an absolute one would lead to
    // the machine's own /private/var.
    EXPECT_EQ(fs::read_symlink(dir / "var"), "private/var");
    // The tools are links to one macsim binary, which tells them apart by the path it was started
    // under.
    for (const auto& t : tools()) EXPECT_EQ(fs::read_symlink(dir.path() + t.path), macsim) << t.path;
    EXPECT_EQ(fs::read_symlink(dir.path() + kMacsimPath), macsim);

    struct stat console {};
    ASSERT_EQ(::stat((dir / "dev/console").c_str(), &console), 0);
    // A plain file takes the place of the device; its owner tells who is logged in.
    EXPECT_TRUE(S_ISREG(console.st_mode));
    EXPECT_EQ(console.st_mode & 0777, 0600u);
    EXPECT_EQ(console.st_uid, geteuid());  // root's: nobody logged in
    auto s = loadState(dir.path());
    ASSERT_TRUE(s) << s.error().what();
    // Compared as JSON, so each field that is saved takes part.
    EXPECT_EQ(toJSON(*s), toJSON(defaultState()));
}

TEST(InstallRoot, AgainKeepsTheStateAndTheConsole) {
    test::TempDir dir;
    std::string macsim = test::binDir() + "/macsim";
    ASSERT_TRUE(installRoot(dir.path(), macsim));
    // The callback returns a Status, and the empty one means success.
    ASSERT_TRUE(modifyState(dir.path(), [](State& s) -> Status {
        s.OS.ProductVersion = "15.0";
        return {};
    }));
    // Giving the console to another user needs root, so this half is set and checked under root
    // alone.
    if (geteuid() == 0) {
        ASSERT_TRUE(setConsoleUser(dir.path(), 501));
    }
    // A link is taken away to show that installing again restores what is missing while it keeps
    // the state.
    fs::remove(dir.path() + "/usr/bin/sw_vers");
    ASSERT_TRUE(installRoot(dir.path(), macsim));
    EXPECT_EQ(loadState(dir.path())->OS.ProductVersion, "15.0");
    if (geteuid() == 0) {
        EXPECT_EQ(*consoleUser(dir.path()), 501u);
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/usr/bin/sw_vers"));
}

TEST(InstallRoot, Refusals) {
    test::TempDir dir;
    // Installing at "/" would put the simulated tools over the machine's own.
    EXPECT_FALSE(installRoot("/", test::binDir() + "/macsim"));
    EXPECT_FALSE(installRoot("", test::binDir() + "/macsim"));
    // A relative target would be resolved from each link's own folder, so macsim must be given by
    // its full path.
    EXPECT_FALSE(installRoot(dir.path(), "macsim"));
}

TEST(InstalledTools, RootComesFromTheInstalledPath) {
    // The root is what remains when the fixed path is cut from the end: "/tmp/r/usr/bin/sw_vers"
    // gives "/tmp/r". An empty result means no root, as when nothing remains or the ending does
    // not match from its leading slash.
    struct Case {
        const char* executed;
        const char* fixed;
        const char* root;
    } cases[] = {
        {"/tmp/r/usr/bin/sw_vers", "/usr/bin/sw_vers", "/tmp/r"},
        {"/tmp/a b/usr/sbin/scutil", "/usr/sbin/scutil", "/tmp/a b"},
        {"/usr/bin/sw_vers", "/usr/bin/sw_vers", ""},       // the machine's own: never a simulated root
        {"/tmp/rusr/bin/sw_vers", "/usr/bin/sw_vers", ""},  // not on a folder boundary
        {"/tmp/r/bin/sw_vers", "/usr/bin/sw_vers", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rootOfInstalled(c.executed, c.fixed), c.root) << c.executed;
}

TEST(InstalledTools, FindTheirRootWithoutTheEnvironment) {
    // The helper may run tools with a clean environment, and scripts may run
    // them by a relative path: the installed location alone must do.
    const auto& sim = processSimRoot();
    sim.reset();
    // This differs from the default 14.5, so the right answer shows that the tool read this root's
    // state.
    sim.modify([](State& s) { s.OS.ProductVersion = "12.7.4"; });
    // env -i clears the variables, so the tool cannot learn its root from them. The quotes keep a
    // root path with spaces in one piece.
    sim.writeScript("/opt/macsim-test/clean-env", "exec /usr/bin/env -i '" + sim.host("/usr/bin/sw_vers") +
                                                      "' -productVersion");
    // Here the tool is started as ./bin/sw_vers, which does not contain the whole fixed path, so
    // the name it was called by is not enough.
    sim.writeScript("/opt/macsim-test/relative", "cd '" + sim.host("/usr") + "' && exec /usr/bin/env -i ./bin/sw_vers -productVersion");
    for (const char* script : {"/opt/macsim-test/clean-env", "/opt/macsim-test/relative"}) {
        auto r = platform::runTool({script});
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r->status, 0) << script << ": " << r->err;
        EXPECT_EQ(r->out, "12.7.4\n") << script;
    }
}

TEST(InstalledTools, SwVersForms) {
    State s = defaultState();
    s.OS = {"macOS", "14.4.1", "23E224"};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{}, 0, "ProductName:\t\tmacOS\nProductVersion:\t\t14.4.1\nBuildVersion:\t\t23E224\n"},
        {{"-productName"}, 0, "macOS\n"},
        {{"-productVersion"}, 0, "14.4.1\n"},
        {{"-buildVersion"}, 0, "23E224\n"},
        {{"-productVersion", "-buildVersion"}, 1, ""},
        {{"--productVersion"}, 1, ""},
    };
    for (const auto& c : cases) {
        std::istringstream in;
        std::ostringstream out, err;
        // The tool's function is called in this process with the state passed in, so the root path
        // is a dummy.
        ToolContext ctx{"/unused", "/usr/bin/sw_vers", c.args, s, in, out, err, std::nullopt};
        EXPECT_EQ(swVersMain(ctx), c.status);
        EXPECT_EQ(out.str(), c.out);
        // Error text must appear exactly when the status is not 0.
        EXPECT_EQ(err.str().empty(), c.status == 0);
    }
}

// macsim's own commands, as scripts run them from inside the root.
class MacsimCommands : public ::testing::Test {
protected:
    const test::SimRoot& sim = processSimRoot();
    void SetUp() override { sim.reset(); }

    platform::ToolOutput macsim(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        // The optional input becomes the tool's standard input, from which "state replace" takes
        // its JSON.
        auto r = platform::runTool({kMacsimPath, std::move(args), std::move(input)});
        EXPECT_TRUE(r) << r.error().what();
        return r ? *r : platform::ToolOutput{};
    }
};

TEST_F(MacsimCommands, GetAndSet) {
    // A string is printed without its JSON quotes, while "state set" below needs them.
    EXPECT_EQ(macsim({"state", "get", "/os/product_version"}).out, "14.5\n");
    EXPECT_EQ(macsim({"state", "set", "/os/product_version", R"("15.2")"}).status, 0);
    EXPECT_EQ(sim.state().OS.ProductVersion, "15.2");
    // Places in a list count from 0: in the default state 1 is en0 and 2 is bridge0.
    EXPECT_EQ(macsim({"state", "set", "/interfaces/1/owner_pid", "4242"}).status, 0);
    EXPECT_EQ(sim.state().interface("en0")->OwnerPid, 4242);
    EXPECT_EQ(macsim({"state", "remove", "/interfaces/2"}).status, 0);
    EXPECT_EQ(sim.state().interface("bridge0"), nullptr);
    auto whole = macsim({"state", "get"});
    // What "state get" prints can be read back as a whole state.
    auto parsed = fromJSON(nlohmann::json::parse(whole.out));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->OS.ProductVersion, "15.2");
}

TEST_F(MacsimCommands, EditsOutsideTheModelAreRefusedAndChangeNothing) {
    // The file's bytes are kept rather than the parsed state, so even a rewrite with the same
    // meaning would show.
    std::string before = test::readFile(sim.host("/.macsim/state.json"));
    const std::vector<std::string> bad[] = {
        {"state", "set", "/os/codename", R"("Sonoma")"},        // no such field
        {"state", "set", "/os/product_version", "14"},          // wrong type
        {"state", "set", "/nothing/here", "1"},                 // no such place
        {"state", "set", "/os/product_version", "{not json"},   // not JSON
        {"state", "remove", "/users/9"},
        {"state", "frobnicate"},
        {"user", "add", "-1"},
        {"console", "set", "alice"},
    };
    for (const auto& args : bad) {
        auto r = macsim(args);
        EXPECT_NE(r.status, 0) << args[1] << " " << (args.size() > 2 ? args[2] : "");
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(test::readFile(sim.host("/.macsim/state.json")), before);
    // Well-formed JSON of the wrong shape is refused as a whole, and the old state stays.
    auto replaced = macsim({"state", "replace"}, std::string(R"({"users":"x"})"));
    EXPECT_NE(replaced.status, 0);
    EXPECT_EQ(test::readFile(sim.host("/.macsim/state.json")), before);
}

TEST_F(MacsimCommands, ReplaceResetUsersAndConsole) {
    EXPECT_EQ(macsim({"state", "replace"}, std::string(R"({"os":{"product_version":"11.7"}})")).status, 0);
    State s = sim.state();
    EXPECT_EQ(s.OS.ProductVersion, "11.7");
    // Replace does not merge: the input names one field, and the default interfaces are gone.
    EXPECT_TRUE(s.Interfaces.empty());
    EXPECT_EQ(macsim({"state", "reset"}).status, 0);
    EXPECT_EQ(toJSON(sim.state()), toJSON(defaultState()));

    EXPECT_EQ(macsim({"user", "add", "501", "alice"}).status, 0);
    ASSERT_NE(sim.state().user(501), nullptr);
    EXPECT_EQ(sim.state().user(501)->Name, "alice");
    // Adding a user also creates the home folder, named by the uid and not by "alice".
    EXPECT_TRUE(fs::is_directory(sim.host("/Users/u501")));

    // The skip comes this late so that the checks above also run without root.
    if (geteuid() != 0) GTEST_SKIP() << "changing the console's owner needs root";
    EXPECT_EQ(macsim({"console", "set", "501"}).status, 0);
    EXPECT_EQ(macsim({"console", "get"}).out, "501\n");
    auto owner = platform::consoleOwner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, 501u);
}

TEST_F(MacsimCommands, ToolByPathAndUnknownTools) {
    // The tool is named by its Mac path and run through macsim itself, without its installed link.
    auto r = macsim({"tool", "/usr/bin/sw_vers", "-buildVersion"});
    EXPECT_EQ(r.out, "23F79\n");
    EXPECT_NE(macsim({"tool", "/usr/bin/nonesuch"}).status, 0);
    // macsim linked under a name it does not simulate.
    fs::create_symlink(test::binDir() + "/macsim", sim.host("/usr/bin/nonesuch"));
    auto unknown = platform::runTool({"/usr/bin/nonesuch"});
    // Removed before the assertions, because a failed ASSERT returns at once and would leave the
    // link in the shared root.
    fs::remove(sim.host("/usr/bin/nonesuch"));
    ASSERT_TRUE(unknown);
    // The status a shell gives for a command it cannot find.
    EXPECT_EQ(unknown->status, 127);
    EXPECT_EQ(unknown->err, "macsim: no simulated tool named nonesuch\n");
}

}  // namespace
}  // namespace velor::sim

namespace velor::sim {
namespace {

// The keychain stand-in: items set, removed and failed through macsim, read
// through the platform as this process's user.
TEST_F(MacsimCommands, KeychainItemsAndFailures) {
    // Reads happen as this process's user, so macsim must fill the store of the same uid.
    const std::string uid = std::to_string(::geteuid());
    // Each call reads afresh, so the checks below see the store as the last macsim command left
    // it.
    auto read = [] { return platform::readGenericPassword("com.example.service", "account"); };
    EXPECT_EQ(read().status, platform::kKeychainItemNotFound) << "no store yet";
    EXPECT_EQ(macsim({"keychain", uid, "set", "com.example.service", "account", "secret-1"}).status, 0);
    EXPECT_EQ(read().status, 0);
    EXPECT_EQ(read().data, "secret-1");
    // Service and account must both match; the same service with another account finds nothing.
    EXPECT_EQ(platform::readGenericPassword("com.example.service", "other").status, platform::kKeychainItemNotFound);
    const std::string store = keychainPath(sim.path(), ::geteuid());
    struct stat st{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    EXPECT_EQ(macsim({"keychain", uid, "fail", "-25293"}).status, 0);
    // A set failure is returned in place of the stored item. Setting 0 ends it, and the item is
    // still there afterwards.
    EXPECT_EQ(read().status, -25293);
    EXPECT_EQ(macsim({"keychain", uid, "fail", "0"}).status, 0);
    EXPECT_EQ(read().data, "secret-1");
    EXPECT_EQ(macsim({"keychain", uid, "remove", "com.example.service", "account"}).status, 0);
    EXPECT_EQ(read().status, platform::kKeychainItemNotFound);

    // A store that another user could have written is not read.
    EXPECT_EQ(macsim({"keychain", uid, "set", "com.example.service", "account", "secret-2"}).status, 0);
    ::chmod(store.c_str(), 0644);
    // Differs from "not found", so a refused store is not mistaken for one without the item.
    EXPECT_EQ(read().status, kKeychainNotAvailable);
    ::chmod(store.c_str(), 0600);
    // A group of -1 leaves the group as it is. With the mode back at 0600, the owner is the one
    // thing wrong.
    EXPECT_EQ(::chown(store.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(read().status, kKeychainNotAvailable);

    // A code that is no number, one too large for a 32-bit integer, a uid that is no number, and a
    // set without account and secret.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"keychain", uid, "fail", "x"}, {"keychain", uid, "fail", "99999999999"}, {"keychain", "u", "fail", "1"},
             {"keychain", uid, "set", "only-service"}}) {
        EXPECT_NE(macsim(bad).status, 0) << bad.back();
    }
}

}  // namespace
}  // namespace velor::sim
