// The tools a lab migration uses to reach the console user's session:
//   stat -f %u <path>                   the owner's user id (links not followed)
//   open -n <bundle> [--args <arg>...]  starts the bundle's Contents/MacOS
//                                        executable as the caller, detached, and
//                                        records it (sim/state.h, appendOpened)
//   pgrep -f <pattern>                  the model's processes and the live ones
//                                        open started whose command line matches
//                                        (extended regex)
//   sudo -n -H -u '#<uid>' <cmd>...     runs cmd as that user, HOME its home
// Paths given to them may be paths of the Mac or already under the root.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <regex>

#include "common/text.h"
#include "sim/plist.h"
#include "sim/tools.h"

namespace velor::sim {

namespace {

// A path of the Mac under the root; one already under it stays.
std::string underSimRoot(const std::string& root, const std::string& path) {
    if (path.empty() || path.front() != '/') return path;
    if (startsWith(path, root + "/")) return path;
    return rootPath(root, path);
}

// A command's program: the simulated Mac's own tools (by their fixed paths)
// under the root; any other path as it is, a path of this machine.
std::string commandPath(const std::string& root, const std::string& path) {
    if (const ToolEntry* t = findTool(path); t && path == t->path) return rootPath(root, path);
    return path;
}

// The Mac's form of a path under the root.
std::string macForm(const std::string& root, const std::string& path) {
    if (startsWith(path, root + "/")) return path.substr(root.size());
    return path;
}

// Runs argv (argv[0] a path of this machine) as uid with the given home and
// waits; its exit status, 126 when it could not start.
int runAs(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::string& home, const std::string& root) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        if (::getuid() != uid || ::geteuid() != uid) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
        ::setenv("VELOR_SIM_ROOT", root.c_str(), 1);
        ::execv(a[0], a.data());
        ::_exit(126);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The bundle's identifier from its Contents/Info.plist; empty without one.
std::string bundleIdentifier(const std::string& bundle) {
    std::string text = readProcFile(bundle + "/Contents/Info.plist");
    if (text.empty()) return "";
    auto plist = parsePlist(text);
    if (!plist || !plist->is_object()) return "";
    auto it = plist->find("CFBundleIdentifier");
    return it != plist->end() && it->is_string() ? it->get<std::string>() : "";
}

// Starts the program detached (a second fork, a session of its own), output to
// /dev/null; its pid, or 0. Like the Mac's own, it returns once the program
// runs: the child holds the report pipe open until its exec closes it, so a
// search of the process list right after sees the program, not this tool.
pid_t startDetached(const std::vector<std::string>& argv, const std::string& root) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return 0;
    pid_t mid = ::fork();
    if (mid == 0) {
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // The report pipe's write end stays, as descriptor 3, until the exec.
            if (report[1] != 3 && ::dup3(report[1], 3, O_CLOEXEC) < 0) ::_exit(127);
            ::close_range(4, ~0u, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
            ::setenv("VELOR_SIM_ROOT", root.c_str(), 1);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        ssize_t w = ::write(report[1], &child, sizeof child);
        ::_exit(w == sizeof child ? 0 : 1);
    }
    ::close(report[1]);
    pid_t child = 0;
    if (mid > 0) {
        if (::read(report[0], &child, sizeof child) != sizeof child) child = 0;
        while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // End of file: the child has executed the program or died trying.
        for (char rest; child != 0;) {
            ssize_t n = ::read(report[0], &rest, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    ::close(report[0]);
    return child;
}

}  // namespace

int statMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (a.size() != 3 || a[0] != "-f" || a[1] != "%u") {
        ctx.err << "stat: only -f %u <file> is simulated\n";
        return 64;
    }
    struct stat st {};
    if (::lstat(underSimRoot(ctx.root, a[2]).c_str(), &st) != 0) {
        ctx.err << "stat: " << a[2] << ": stat: No such file or directory\n";
        return 1;
    }
    ctx.out << st.st_uid << "\n";
    return 0;
}

int openMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (a.size() < 2 || a[0] != "-n" || (a.size() > 2 && a[2] != "--args")) {
        ctx.err << "open: only -n <application> [--args ...] is simulated\n";
        return 64;
    }
    const std::string bundle = underSimRoot(ctx.root, a[1]);
    const std::string name = std::filesystem::path(bundle).stem().string();
    std::string exe = bundle + "/Contents/MacOS/";
    // The executable is the bundle's one program in Contents/MacOS.
    std::error_code ec;
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(exe, ec))
        if (e.is_regular_file() && ::access(e.path().c_str(), X_OK) == 0) found = e.path().string();
    if (found.empty()) {
        ctx.err << "The application cannot be opened because its executable is missing.\n";
        return 1;
    }
    std::vector<std::string> argv{found};
    if (a.size() > 2) argv.insert(argv.end(), a.begin() + 3, a.end());
    pid_t pid = startDetached(argv, ctx.root);
    if (pid <= 0) {
        ctx.err << "open: " << name << " could not be started\n";
        return 1;
    }
    OpenedProcess o;
    o.Proc.Pid = pid;
    o.Proc.Uid = ::getuid();
    o.Proc.Path = macForm(ctx.root, found);
    o.Proc.Args = argv;
    o.Proc.Args[0] = o.Proc.Path;
    o.Start = processStart(pid);
    o.BundleID = bundleIdentifier(bundle);
    if (Status st = appendOpened(ctx.root, o); !st) {
        ctx.err << "open: " << st.error().what() << "\n";
        return 1;
    }
    return 0;
}

int pgrepMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (a.size() != 2 || a[0] != "-f") {
        ctx.err << "pgrep: only -f <pattern> is simulated\n";
        return 2;
    }
    std::regex pattern;
    try {
        pattern = std::regex(a[1], std::regex::extended);
    } catch (const std::regex_error&) {
        ctx.err << "pgrep: invalid regular expression\n";
        return 2;
    }
    std::vector<Process> all = ctx.state.Processes;
    for (auto& o : openedProcesses(ctx.root)) all.push_back(std::move(o.Proc));
    int found = 0;
    for (const auto& p : all) {
        std::string command = p.command().empty() ? p.Path : p.command();
        if (std::regex_search(command, pattern)) {
            ctx.out << p.Pid << "\n";
            ++found;
        }
    }
    return found ? 0 : 1;
}

int sudoMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (a.size() < 5 || a[0] != "-n" || a[1] != "-H" || a[2] != "-u" || a[3].size() < 2 || a[3][0] != '#') {
        ctx.err << "sudo: only -n -H -u '#uid' <command> is simulated\n";
        return 1;
    }
    uid_t uid = 0;
    try {
        size_t used = 0;
        unsigned long v = std::stoul(a[3].substr(1), &used);
        if (used != a[3].size() - 1 || v > 0xfffffffful) throw std::out_of_range("uid");
        uid = static_cast<uid_t>(v);
    } catch (const std::exception&) {
        ctx.err << "sudo: unknown user " << a[3] << "\n";
        return 1;
    }
    if (::geteuid() != 0 && ::geteuid() != uid) {
        ctx.err << "sudo: a password is required\n";
        return 1;
    }
    std::string home = rootPath(ctx.root, defaultHome(uid));
    if (const User* u = ctx.state.user(uid)) home = rootPath(ctx.root, u->Home);
    std::vector<std::string> argv(a.begin() + 4, a.end());
    argv[0] = commandPath(ctx.root, argv[0]);
    ctx.out.flush();
    ctx.err.flush();
    int status = runAs(argv, uid, static_cast<gid_t>(uid), home, ctx.root);
    if (status == 126) ctx.err << "sudo: " << a[4] << ": command not found\n";
    return status;
}

// launchctl asuser <uid> <cmd>...: the command in that user's session; the
// simulated Mac has one session, so the command just runs, as the caller.
int launchctlAsUser(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (::geteuid() != 0) {
        ctx.err << "Could not switch to audit session: 1: Operation not permitted\n";
        return 1;
    }
    std::vector<std::string> argv(a.begin() + 2, a.end());
    argv[0] = commandPath(ctx.root, argv[0]);
    ctx.out.flush();
    ctx.err.flush();
    return runAs(argv, ::getuid(), ::getgid(), "", ctx.root);
}

int quitApplication(ToolContext& ctx, const std::string& bundleID) {
    for (const auto& o : openedProcesses(ctx.root))
        if (o.BundleID == bundleID) ::kill(o.Proc.Pid, SIGTERM);
    return 0;
}

}  // namespace velor::sim
