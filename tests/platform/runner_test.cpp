#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "platform/platform.h"
#include "tests/support/simroot.h"

namespace velor::platform {
namespace {

using test::processSimRoot;

struct RunnerSimRoot : ::testing::Environment {
    void SetUp() override { processSimRoot(); }
};
const auto* const kRunnerSimEnv = ::testing::AddGlobalTestEnvironment(new RunnerSimRoot);

// Tools of these tests are shell scripts at fixed paths under the simulated root.
class ToolRunner : public ::testing::Test {
protected:
    const test::SimRoot& sim = processSimRoot();

    std::string tool(const std::string& name, const std::string& body) {
        std::string fixed = "/opt/runner-test/" + name;
        sim.writeScript(fixed, body);
        return fixed;
    }

    ToolOutput mustRun(const ToolRun& run) {
        auto r = runTool(run);
        EXPECT_TRUE(r) << run.path << ": " << r.error().what();
        return r ? *r : ToolOutput{};
    }
};

TEST_F(ToolRunner, StatusStreamsArgumentsAndInput) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> args;
        std::optional<std::string> input;
        int status;
        std::string out, err;
    } cases[] = {
        {"streams", "echo out; echo err >&2; exit 3", {}, std::nullopt, 3, "out\n", "err\n"},
        // Arguments go over as they are: no shell, no expansion.
        {"args", "printf '%s|' \"$@\"", {"a b", "", "$HOME;x", "*"}, std::nullopt, 0, "a b||$HOME;x|*|", ""},
        {"stdin", "cat", {}, std::string("line 1\nline 2"), 0, "line 1\nline 2", ""},
        // Without input the tool reads end-of-file at once instead of waiting.
        {"no-stdin", "cat; echo done", {}, std::nullopt, 0, "done\n", ""},
        {"empty-stdin", "cat; echo done", {}, std::string(), 0, "done\n", ""},
        {"quiet", "exit 0", {}, std::nullopt, 0, "", ""},
    };
    for (const auto& c : cases) {
        ToolRun run{tool(c.name, c.body), c.args, c.input};
        auto out = mustRun(run);
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.signal, 0) << c.name;
        EXPECT_EQ(out.out, c.out) << c.name;
        EXPECT_EQ(out.err, c.err) << c.name;
    }
}

TEST_F(ToolRunner, TheProgramNameIsTheFixedPath) {
    // cat prints its own command line: the name it was given, then its argument.
    std::string fixed = "/opt/runner-test/cat";
    std::filesystem::remove(sim.host(fixed));
    std::filesystem::create_directories(sim.host("/opt/runner-test"));
    std::filesystem::create_symlink("/bin/cat", sim.host(fixed));
    auto out = mustRun({fixed, {"/proc/self/cmdline"}});
    EXPECT_EQ(out.out, std::string("/opt/runner-test/cat\0/proc/self/cmdline", 40));
}

TEST_F(ToolRunner, EndedBySignal) {
    auto out = mustRun({tool("self-kill", "echo before; kill -TERM $$")});
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(out.signal, SIGTERM);
    EXPECT_EQ(out.out, "before\n");
}

TEST_F(ToolRunner, MergedErrorKeepsTheOrder) {
    ToolRun run{tool("merged", "echo a; echo b >&2; echo c")};
    run.mergeErr = true;
    auto out = mustRun(run);
    EXPECT_EQ(out.out, "a\nb\nc\n");
    EXPECT_EQ(out.err, "");
}

TEST_F(ToolRunner, LargeInputAndOutputBothWays) {
    // The tool fills its error pipe before it reads a byte of input: a runner
    // that wrote all input first, or read one stream at a time, would wedge.
    std::string input;
    for (int i = 0; input.size() < (6u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    ToolRun run{tool("big", "head -c 3000000 /dev/zero | tr '\\0' e >&2; cat")};
    run.input = input;
    run.limit = std::chrono::minutes(2);
    auto out = mustRun(run);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.out == input) << "output of " << out.out.size() << " bytes, input " << input.size();
    EXPECT_EQ(out.err, std::string(3000000, 'e'));
}

TEST_F(ToolRunner, AToolThatIgnoresItsInput) {
    // Writing to a pipe nobody reads must neither kill this process with
    // SIGPIPE nor fail the run.
    ToolRun run{tool("ignores-input", "echo hi")};
    run.input = std::string(4u << 20, 'x');
    auto out = mustRun(run);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "hi\n");
}

TEST_F(ToolRunner, StartFailures) {
    std::string plain = "/opt/runner-test/not-executable";
    sim.writeScript(plain, "echo never");
    ::chmod(sim.host(plain).c_str(), 0644);
    struct Case {
        std::string path;
        std::string want;
    } cases[] = {
        {"/opt/runner-test/missing", "fork/exec /opt/runner-test/missing: no such file or directory"},
        {plain, "fork/exec " + plain + ": permission denied"},
        {"sw_vers", "fork/exec sw_vers: not an absolute path"},
        {"", "fork/exec : not an absolute path"},
    };
    for (const auto& c : cases) {
        auto r = runTool({c.path});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().what(), c.want);
    }
}

TEST_F(ToolRunner, OnlyTheStandardDescriptorsReachTheTool) {
    // A descriptor of this process without close-on-exec, and other runs
    // starting at the same time: none of their descriptors may leak in. ls
    // itself holds 3 open on the folder it lists.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    std::string lister = tool("fds", "exec ls /proc/self/fd");
    std::atomic<int> wrong{0};
    std::string firstWrong;
    std::mutex mu;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 8; ++i) {
                    auto r = runTool({lister});
                    std::string fds = r ? r->out : r.error().what();
                    if (fds != "0\n1\n2\n3\n") {
                        std::lock_guard lock(mu);
                        if (wrong++ == 0) firstWrong = fds;
                    }
                }
            });
    }
    ::close(leaky);
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
}

TEST_F(ToolRunner, ConcurrentRunsKeepTheirOwnOutput) {
    std::string echo = tool("echo-args", "cat; printf '%s' \"$*\"");
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    std::string id = std::to_string(t) + "-" + std::to_string(i);
                    auto r = runTool({echo, {id}, "in " + id + " "});
                    if (!r || r->out != "in " + id + " " + id || r->status != 0) ++wrong;
                }
            });
    }
    EXPECT_EQ(wrong.load(), 0);
}

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Reparented and not yet collected: dead, only its entry left.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits for a condition that another process brings about; gives up after a
// generous bound so a fault fails the test instead of hanging it.
template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

TEST_F(ToolRunner, PastItsLimitTheWholeGroupIsKilledAndReaped) {
    ManualClock clock;
    ScopedClock scoped(clock);
    std::string pids = sim.host("/opt/runner-test/hang.pids");
    std::filesystem::remove(pids);
    // The tool starts a child of its own, reports both pids and waits forever.
    std::string hang = tool("hang", "sleep 1000 & echo $$ $! > '" + pids + ".tmp'; mv '" + pids + ".tmp' '" + pids +
                                        "'; echo started; wait");
    std::optional<Result<ToolOutput>> result;
    std::jthread runner([&] { result = runTool({hang, {}, std::nullopt, std::chrono::seconds(5)}); });

    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pids); })) << "the tool never started";
    clock.advance(std::chrono::seconds(4));
    // Not past the limit yet: the tool is still there.
    pid_t toolPid = 0, childPid = 0;
    std::ifstream(pids) >> toolPid >> childPid;
    ASSERT_GT(toolPid, 0);
    ASSERT_GT(childPid, 0);
    EXPECT_EQ(::kill(toolPid, 0), 0);
    clock.advance(std::chrono::seconds(2));
    runner.join();

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().what(), hang + ": i/o timeout");
    // The tool itself was reaped by the runner: not even a zombie is left.
    EXPECT_NE(::kill(toolPid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(eventually([&] { return processGone(childPid); })) << "the tool's child survived";
}

// --- the simulated tools through the runner ---

class SimulatedTools : public ::testing::Test {
protected:
    const test::SimRoot& sim = processSimRoot();
    void SetUp() override { sim.reset(); }
};

TEST_F(SimulatedTools, SwVersAnswersFromTheState) {
    sim.modify([](sim::State& s) {
        s.OS.ProductVersion = "13.6.7";
        s.OS.BuildVersion = "22G720";
    });
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-productVersion"}, 0, "13.6.7\n"},
        {{"-buildVersion"}, 0, "22G720\n"},
        {{"-productName"}, 0, "macOS\n"},
        {{}, 0, "ProductName:\t\tmacOS\nProductVersion:\t\t13.6.7\nBuildVersion:\t\t22G720\n"},
        {{"-productVersionExtra"}, 1, ""},
    };
    for (const auto& c : cases) {
        auto r = runTool({"/usr/bin/sw_vers", c.args});
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->out, c.out);
    }
    auto calls = sim.calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0].Tool, "/usr/bin/sw_vers");
    EXPECT_EQ(calls[0].Args, std::vector<std::string>{"-productVersion"});
    EXPECT_EQ(calls[4].Status, 1);
}

TEST_F(SimulatedTools, AnOverrideAnswersInsteadOfTheModel) {
    sim.modify([](sim::State& s) { s.ToolOverrides.push_back({"/usr/bin/sw_vers", {"-buildVersion"}, 4, "", "boom\n"}); });
    auto hit = runTool({"/usr/bin/sw_vers", {"-buildVersion"}});
    auto miss = runTool({"/usr/bin/sw_vers", {"-productVersion"}});
    ASSERT_TRUE(hit && miss);
    EXPECT_EQ(hit->status, 4);
    EXPECT_EQ(hit->err, "boom\n");
    EXPECT_EQ(miss->out, "14.5\n");
}

}  // namespace
}  // namespace velor::platform
