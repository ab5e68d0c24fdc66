// velor-relaunch: it starts the new build only once nobody holds the locks
// and its parent has ended, with the environment it was given; after its
// timeout it starts nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "app/update_framework/relaunch.h"
#include "common/read_file.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::app::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string relauncher() { return test::binDir() + "/velor-relaunch"; }

// Runs the relauncher at exe with args to its end; its wait status, or nothing
// (with a test failure) when it could not be started or waited for.
std::optional<int> relauncherRun(const std::string& exe, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return std::nullopt;
    }
    return status;
}

bool appearsWithin(const std::string& path, std::chrono::milliseconds limit) {
    return test::within(limit, [&] { return fs::exists(path) && fs::file_size(path) > 0; });
}

// A lock held the way the application and the user helper hold theirs.
int holdLock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The "new build": a shell that writes what it was started with.
Relaunch marker(const test::TempDir& dir, const std::string& out) {
    Relaunch r;
    r.relauncher = relauncher();
    r.executable = "/bin/sh";
    r.arguments = {"-c", "echo \"$VELOR_RELAUNCH_PROBE $0\" > " + out, "second-arg"};
    r.waitForThisProcess = false;
    (void)dir;
    return r;
}

TEST(Relauncher, WaitsForEveryLockThenStartsTheBuildWithTheSameEnvironment) {
    test::TempDir dir;
    std::string out = dir / "started";
    int appLock = holdLock(dir / "app.lock");
    int helperLock = holdLock(dir / "helper.lock");
    ASSERT_GE(appLock, 0);
    ASSERT_GE(helperLock, 0);
    ::setenv("VELOR_RELAUNCH_PROBE", "probe-value", 1);
    Relaunch r = marker(dir, out);
    r.locks = {dir / "app.lock", dir / "helper.lock", dir / "missing.lock"};
    std::string why;
    ASSERT_TRUE(startRelauncher(r, why)) << why;
    ::unsetenv("VELOR_RELAUNCH_PROBE");

    EXPECT_FALSE(appearsWithin(out, 400ms));
    ::close(appLock);  // the application has ended; its user helper still runs
    EXPECT_FALSE(appearsWithin(out, 400ms));
    ::close(helperLock);
    ASSERT_TRUE(appearsWithin(out, 3000ms));
    EXPECT_EQ(readFileUpTo(out, 4096).value_or(""), "probe-value second-arg\n");
}

TEST(Relauncher, GivesUpAfterItsTimeoutWithoutStarting) {
    test::TempDir dir;
    std::string out = dir / "started";
    int lock = holdLock(dir / "app.lock");
    ASSERT_GE(lock, 0);
    Relaunch r = marker(dir, out);
    r.locks = {dir / "app.lock"};
    r.timeoutSeconds = 1;
    auto status = relauncherRun(r.relauncher, relaunchArguments(r));
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    ::close(lock);
    EXPECT_FALSE(appearsWithin(out, 300ms));
}

TEST(Relauncher, WaitsForItsParentToEnd) {
    test::TempDir dir;
    std::string out = dir / "started";
    std::string gate = dir / "gate";
    // A parent of the relauncher that stays until the gate file appears.
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        Relaunch r = marker(dir, out);
        r.waitForThisProcess = true;
        std::string why;
        if (!startRelauncher(r, why)) ::_exit(2);
        while (!fs::exists(gate)) std::this_thread::sleep_for(10ms);
        ::_exit(0);
    }
    EXPECT_FALSE(appearsWithin(out, 500ms));
    { std::ofstream(gate) << "go"; }
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(appearsWithin(out, 3000ms));
}

TEST(Relauncher, RefusesBadOptions) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--parent", "x", "--", "/bin/true"},
             {"--timeout", "0", "--", "/bin/true"},
             {"--lock"},
             {"--what", "1", "--", "/bin/true"},
             {"--"},
         }) {
        auto status = relauncherRun(relauncher(), args);
        ASSERT_TRUE(status) << args[0];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << args[0];
    }
}

}  // namespace
}  // namespace velor::app::updater
