/*
 * Starts programs, waits for or stops them, and looks processes up in /proc. spawnProcess forks,
 * and the child's side, execWith, sets up files, folder, network and user before it becomes the
 * program. Ends are collected by waitExit, which polls through within(), and by stopProcess, which
 * turns to SIGKILL when the limit passes. Collecting a status reaps the process, so each pid can
 * be waited for successfully only once. The lookups are snapshots: a process may end between being
 * listed and being examined.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/netns.h"

extern char** environ;

namespace velor::test {
namespace {

[[noreturn]] void execWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& outPath, const std::string& errPath, uid_t uid,
                           const SpawnOptions& options) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // One file for both streams must be one open description, so that output lands in the order
    // written.
    int err = errPath == outPath ? ::dup(out) : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // Setup failures reach the caller as exit statuses: 126 for the output files, 124 for the
    // folder or network, 125 for the user and 127 for a failed exec. A program may use the same
    // numbers itself.
    if (out < 0 || err < 0) ::_exit(126);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(124);
    if (options.ownNetwork && !enterOwnNetwork()) ::_exit(124);
    // The user changes after the network namespace is made, since that step needs root.
    if (uid != 0 && !becomeUser(uid, uid)) ::_exit(125);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    std::vector<char*> a, e;
    // These pointers lead into the caller's strings, which stay alive until execve replaces the
    // process. Both arrays must end with a null pointer.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // A blocked signal stays blocked across exec, so a mask inherited from the test could keep
    // SIGTERM from reaching the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(options.exe.empty() ? a[0] : options.exe.c_str(), a.data(), e.data());
    ::_exit(127);
}

int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

bool becomeUser(uid_t uid, gid_t gid) {
    // setuid comes last because the two calls before it need the privileges it gives up.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath, uid_t uid,
                   const SpawnOptions& options) {
    pid_t pid = ::fork();
    if (pid == 0) execWith(argv, env, outPath, errPath, uid, options);
    return pid;
}

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    // The check runs at least once, so a limit of zero is a single look without sleeping.
    within(limit, [&] {
        int raw = 0;
        // Both 0 (still running) and -1 (not a child, or already reaped) count as not ended, so a
        // wrong pid uses up the whole limit and gives nothing.
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = exitStatus(raw);
        return true;
    });
    return status;
}

// A process that had ended but was not yet reaped still gives its own status. One that sig or the
// later SIGKILL ends gives -1.
int stopProcess(pid_t pid, int sig, std::chrono::milliseconds limit) {
    ::kill(pid, sig);
    if (auto st = waitExit(pid, limit)) return *st;
    ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return exitStatus(raw);
}

namespace {

// /proc/<pid>/stat past the command name, which may hold blanks and ")":
// "S 1234 ..." (state, parent, ...); empty when there is no such process.
std::string statAfterName(const std::string& pid) {
    // Read with the system's calls: a process that ends between the open and
    // the read answers the read with an error, which a stream throws.
    std::string text;
    int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) text.clear();
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The last ")" closes the name, as only the state and numbers follow it. "12 (a) b) S 1" gives
    // "S 1": the 2 skips the bracket and the blank.
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? std::string() : text.substr(close + 2);
}

}  // namespace

bool processRuns(pid_t pid) {
    std::string rest = statAfterName(std::to_string(pid));
    // A zombie keeps its /proc entry until it is reaped, so the entry alone does not prove that it
    // runs.
    return !rest.empty() && rest[0] != 'Z';
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream rest(statAfterName(name));
        char state;
        pid_t ppid = 0;
        // A process that vanished since the listing gives empty text; the extraction fails and it
        // is left out.
        if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

std::filesystem::path executableOf(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::filesystem::path() : target;
}

std::vector<pid_t> processesRunning(const std::filesystem::path& exe) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // Whole paths are compared, so exe must be absolute with its links resolved, as /proc
        // reports it.
        if (executableOf(pid) == exe && processRuns(pid)) out.push_back(pid);
    }
    return out;
}

std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    // Only direct children are seen, and only the last part of the path is compared. A child that
    // is gone has an empty path and matches no real name.
    for (pid_t p : childrenOf(parent))
        if (executableOf(p).filename() == name) out.push_back(p);
    return out;
}

}  // namespace velor::test
