// The stand-in scutil, pfctl and netstat, run as installed under a simulated root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "sim/state.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

extern char** environ;

namespace velor {
namespace {

// Started through a link named "netcore" with "run -c <file>", this program
// stands for a running engine: it waits until it is killed.
using test::ownArguments;
// The constructor of the global object runs before main, so a child started as an engine never
// reaches the tests. An ordinary test run has other arguments and passes through. pause returns
// when a signal was handled, hence the loop; the tests end the child with SIGKILL.
struct EngineStandIn {
    EngineStandIn() {
        auto a = ownArguments();
        if (a.size() == 4 && std::filesystem::path(a[0]).filename() == "netcore" && a[1] == "run" && a[2] == "-c")
            for (;;) ::pause();
    }
} engineStandIn;

// The status stays -1 when the tool could not be started and is also -1 when a signal ended it.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs an installed tool of the root with input on standard input.
ToolRun tool(const test::SimRoot& root, const std::string& fixedPath, const std::vector<std::string>& args,
         const std::string& input = "", const std::vector<std::string>& env = {}) {
    // Files take the place of pipes, so a tool can write any amount while this function waits for
    // it, with no reader needed.
    test::TempDir io;
    test::writeFile(io / "in", input);
    std::string path = root.host(fixedPath);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (io / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char*> argv{path.data()};
    // posix_spawn wants pointers to non-const characters, so the arguments are copied. The
    // pointers lead into these strings, which must not change until the spawn is done.
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (char** p = environ; *p; ++p) envp.push_back(*p);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid;
    ToolRun r;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = test::readFile(io / "out");
    r.err = test::readFile(io / "err");
    return r;
}

// ------------------------------------------------------------------ scutil

TEST(SimScutil, ScriptsWriteShowListAndRemoveKeys) {
    test::SimRoot root;
    // Each d.init starts an empty dictionary, so the second key takes over nothing from the first.
    // The asterisk makes the values after it an array, even a single one, and set stores the
    // dictionary under its key.
    auto r = tool(root, "/usr/sbin/scutil", {},
                  "d.init\n"
                  "d.add ServerAddresses * 203.0.113.53\n"
                  "d.add SupplementalMatchDomains * \"\"\n"
                  "set State:/Network/Service/velor/DNS\n"
                  "d.init\n"
                  "d.add ServerAddresses * 10.0.0.53 10.0.0.54\n"
                  "d.add SupplementalMatchDomains * corp.example lab\n"
                  "set State:/Network/Service/velor-via-state-A/DNS\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto store = root.state().DynamicStore;
    ASSERT_EQ(store.count("State:/Network/Service/velor/DNS"), 1u);
    EXPECT_EQ(store["State:/Network/Service/velor/DNS"]["SupplementalMatchDomains"], sim::StoreValue::array({""}));
    EXPECT_EQ(store["State:/Network/Service/velor-via-state-A/DNS"]["ServerAddresses"],
              sim::StoreValue::array({"10.0.0.53", "10.0.0.54"}));

    r = tool(root, "/usr/sbin/scutil", {}, "show State:/Network/Service/velor-via-state-A/DNS\nshow State:/x\n");
    EXPECT_EQ(r.out,
              "<dictionary> {\n"
              "  ServerAddresses : <array> {\n"
              "    0 : 10.0.0.53\n"
              "    1 : 10.0.0.54\n"
              "  }\n"
              "  SupplementalMatchDomains : <array> {\n"
              "    0 : corp.example\n"
              "    1 : lab\n"
              "  }\n"
              "}\n"
              "  No such key\n");

    // The argument is a regular expression. Keys are listed in byte order, so velor-via-state-A
    // precedes velor/DNS because a hyphen sorts before a slash.
    r = tool(root, "/usr/sbin/scutil", {}, "list State:/Network/Service/velor.*\nlist Nothing:.*\n");
    EXPECT_EQ(r.out,
              "  subKey [0] = State:/Network/Service/velor-via-state-A/DNS\n"
              "  subKey [1] = State:/Network/Service/velor/DNS\n"
              "  no keys.\n");

    r = tool(root, "/usr/sbin/scutil", {}, "remove State:/Network/Service/velor/DNS\n");
    EXPECT_EQ(root.state().DynamicStore.count("State:/Network/Service/velor/DNS"), 0u);
    EXPECT_EQ(tool(root, "/usr/sbin/scutil", {}, "bogus\n").status, 1);
}

TEST(SimScutil, SetupKeysComeFromServicesWithManualServers) {
    test::SimRoot root;
    root.modify([](sim::State& s) {
        ASSERT_FALSE(s.Services.empty());
        // The Setup key is never written to the store by this test; it shows up because the
        // service has servers set by hand.
        s.Services[0].DNSServers = {"9.9.9.9"};
    });
    std::string id = root.state().Services[0].Id;
    auto r = tool(root, "/usr/sbin/scutil", {}, "list (State|Setup):/Network/Service/[^/]+/DNS\nshow Setup:/Network/Service/" + id + "/DNS\n");
    EXPECT_NE(r.out.find("= Setup:/Network/Service/" + id + "/DNS\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    0 : 9.9.9.9\n"), std::string::npos) << r.out;
}

TEST(SimScutil, WatcherReportsChangedKeysUntilItsInputCloses) {
    test::SimRoot root;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own input, or it would never see the end of the
    // file when the test closes its copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string path = root.host("/usr/sbin/scutil");
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
    // The parent gives up the child's ends next, so that a read here ends if the watcher dies
    // instead of blocking for good.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    std::string cmds = "n.add (State|Setup):/Network/Service/[^/]+/DNS pattern\nn.watch\n";
    ASSERT_EQ(::write(in[1], cmds.data(), cmds.size()), ssize_t(cmds.size()));

    // Collects output until the wanted text is in it, also when the text arrives split over
    // several reads. End of file or an error ends the wait early, and the caller's check then
    // fails with what was read.
    auto readUntil = [&](const std::string& want) {
        std::string got;
        char buf[512];
        while (got.find(want) == std::string::npos) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    };
    // The watch begins at some point after n.watch; keep changing the keys until
    // a report arrives. A key outside the pattern is never reported.
    std::atomic<bool> seen{false};
    std::thread writer([&] {
        for (int i = 0; !seen; ++i) {
            // Both keys change in the same modification, so the one outside the pattern has its
            // chance to be reported each time. The counter makes every value differ from the one
            // before, and % 250 keeps the last octet between 0 and 249.
            root.modify([i](sim::State& s) {
                s.DynamicStore["State:/Network/Global/DNS"]["X"] = sim::StoreValue::text(std::to_string(i));
                s.DynamicStore["State:/Network/Service/ABC/DNS"]["ServerAddresses"] =
                    sim::StoreValue::array({"10.1.1." + std::to_string(i % 250)});
            });
            ::usleep(20 * 1000);
        }
    });
    std::string got = readUntil("changed key [0] = State:/Network/Service/ABC/DNS\n");
    // The writer uses root and seen by reference, so it is stopped and joined before the test can
    // leave their scope.
    seen = true;
    writer.join();
    EXPECT_NE(got.find("  changed key [0] = State:/Network/Service/ABC/DNS\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Global"), std::string::npos) << got;

    ::close(in[1]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st)) << "the watcher ends when its input closes";
    ::close(out[0]);
}

// ------------------------------------------------------------------ pfctl

TEST(SimPfctl, AnchorsReferencesAndFlushes) {
    test::SimRoot root;
    const std::string rules = "pass quick on lo0 all no state\nblock drop quick all\n";
    EXPECT_EQ(tool(root, "/sbin/pfctl", {"-n", "-a", "com.apple/000.Velor", "-f", "-"}, rules).status, 0);
    EXPECT_EQ(root.state().PF.Anchors.count("com.apple/000.Velor"), 0u) << "a parse-only run loads nothing";
    auto bad = tool(root, "/sbin/pfctl", {"-n", "-a", "com.apple/000.Velor", "-f", "-"}, "pass quick on lo0\nfrobnicate\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("stdin:2: syntax error"), std::string::npos) << bad.err;

    ASSERT_EQ(tool(root, "/sbin/pfctl", {"-a", "com.apple/000.Velor", "-f", "-"}, rules).status, 0);
    EXPECT_EQ(root.state().PF.Anchors["com.apple/000.Velor"], rules);
    auto anchors = tool(root, "/sbin/pfctl", {"-a", "com.apple", "-s", "Anchors"});
    EXPECT_NE(anchors.out.find("  com.apple/000.Velor\n"), std::string::npos) << anchors.out;

    // Each -E takes a reference of its own and prints its token on standard error. The filter
    // stays enabled until the last of them is given back with -X.
    auto e1 = tool(root, "/sbin/pfctl", {"-E"});
    auto e2 = tool(root, "/sbin/pfctl", {"-E"});
    // A snapshot from before the flush, so the count after it can be compared with this one plus
    // 1. The tokens for -X are taken from it as well.
    auto pf = root.state().PF;
    ASSERT_EQ(pf.References.size(), 2u);
    EXPECT_TRUE(pf.Enabled);
    EXPECT_NE(e1.err.find("Token : " + pf.References[0].Token), std::string::npos) << e1.err;
    EXPECT_NE(e2.err.find("Token : " + pf.References[1].Token), std::string::npos) << e2.err;
    EXPECT_NE(pf.References[0].Token, pf.References[1].Token);

    EXPECT_EQ(tool(root, "/sbin/pfctl", {"-F", "states"}).status, 0);
    EXPECT_EQ(root.state().PF.StateFlushes, pf.StateFlushes + 1);

    EXPECT_EQ(tool(root, "/sbin/pfctl", {"-X", "42"}).status, 1);
    EXPECT_EQ(tool(root, "/sbin/pfctl", {"-X", pf.References[0].Token}).status, 0);
    EXPECT_TRUE(root.state().PF.Enabled) << "another reference still holds the filter on";
    EXPECT_EQ(tool(root, "/sbin/pfctl", {"-X", pf.References[1].Token}).status, 0);
    EXPECT_FALSE(root.state().PF.Enabled);

    // Loading an empty ruleset takes the anchor out of the model instead of leaving an empty
    // entry.
    ASSERT_EQ(tool(root, "/sbin/pfctl", {"-a", "com.apple/000.Velor", "-f", "-"}, "").status, 0);
    EXPECT_EQ(root.state().PF.Anchors.count("com.apple/000.Velor"), 0u);
}

TEST(SimPfctl, MainRulesetAndSkippedInterfaces) {
    test::SimRoot root;
    root.modify([](sim::State& s) {
        s.PF.MainRules = "anchor \"com.apple/*\" all";
        s.PF.SkipInterfaces = {"lo0"};
    });
    EXPECT_EQ(tool(root, "/sbin/pfctl", {"-sr"}).out, "anchor \"com.apple/*\" all\n");
    auto i = tool(root, "/sbin/pfctl", {"-s", "Interfaces", "-v"});
    // rfind with position 0 can match only at the start, so lo0 has to be the first line.
    EXPECT_EQ(i.out.rfind("lo0 (skip)\n", 0), 0u) << i.out;
    EXPECT_NE(i.out.find("\nen0\n"), std::string::npos) << i.out;
}

// ------------------------------------------------------------------ netstat

TEST(SimNetstat, TunnelOwnersFromTheModelAndFromRunningEngines) {
    test::SimRoot root;
    // A tunnel whose owner is recorded in the model as process 777. The unit is one more than the
    // number in the interface name, so utun3 has unit 4 and utun243 below has 244.
    root.modify([](sim::State& s) {
        sim::Interface other;
        other.Name = "utun3";
        other.OwnerPid = 777;
        s.Interfaces.push_back(other);
        s.Processes.push_back({777, 0, "/Applications/Other.app/Contents/MacOS/othervpn", {"othervpn"}});
    });
    auto plain = tool(root, "/usr/sbin/netstat", {"-anv"});
    EXPECT_NE(plain.out.find("othervpn:777     4    1 com.apple.net.utun_control\n"), std::string::npos) << plain.out;

    // An engine of this root running a strict document owns unit 244.
    test::TempDir work;
    std::string doc = R"({"inbounds":[{"type":"tun","tag":"tun","interface_name":"utun243"}]})";
    test::writeFile(work / "session.json", doc);
    // The link is to this test binary itself, and its name makes EngineStandIn hold the child
    // before any test starts there.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), work / "netcore");
    auto spawn = [&](const std::string& simRoot) {
        std::string exe = work / "netcore", run = "run", c = "-c", cfg = work / "session.json";
        char* argv[] = {exe.data(), run.data(), c.data(), cfg.data(), nullptr};
        // The environment holds only this variable, which is what ties an engine to a simulated
        // root.
        std::string envRoot = "VELOR_SIM_ROOT=" + simRoot;
        char* envp[] = {envRoot.data(), nullptr};
        pid_t pid;
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp), 0);
        return pid;
    };
    // The trailing slash checks that the root is still recognised when it is spelled a little
    // differently. The second engine has the same command line and differs only in its root, so it
    // must not be listed.
    pid_t ours = spawn(root.path() + "/");
    pid_t elsewhere = spawn(work.path());
    // The engine is ours once its command line reads as one; wait for the exec.
    std::string line = "netcore:" + std::to_string(ours) + "   244";
    ToolRun r;
    // Each try runs netstat again, up to 1000 times, and the loop stops at the first output with
    // the line in it.
    for (int i = 0; i < 1000 && r.out.find(line) == std::string::npos; ++i) r = tool(root, "/usr/sbin/netstat", {"-anv"});
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("netcore:" + std::to_string(elsewhere)), std::string::npos) << "another root's engine";
    // Waiting for the killed children removes their process entries, so the last netstat run finds
    // no engine left.
    for (pid_t p : {ours, elsewhere}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    r = tool(root, "/usr/sbin/netstat", {"-anv"});
    EXPECT_EQ(r.out.find("netcore:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velor
