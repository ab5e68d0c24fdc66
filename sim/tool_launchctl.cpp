// launchctl: print, bootout and bootstrap of jobs in the system domain.
//
// bootstrap reads the job's property list and really starts its program, as
// root, detached in a session of its own, with standard output and error
// appended to the list's log files and the simulated root's setting in its
// environment; the job and its process are kept in the state. bootout ends that
// process (SIGTERM, SIGKILL after a grace time) and waits for it, ends what is
// left of its process group, then drops the job. KeepAlive restarts are not
// simulated.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "sim/plist.h"
#include "sim/tools.h"

namespace velor::sim {

namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr const char* kJobPath = "/usr/bin:/bin:/usr/sbin:/sbin";

std::string jobTarget(const std::string& arg, std::string& label) {
    const std::string prefix = "system/";
    if (arg.rfind(prefix, 0) != 0 || arg.size() == prefix.size()) return "";
    label = arg.substr(prefix.size());
    return arg;
}

bool alive(const LaunchdJob& j) { return j.Pid > 0 && processStart(j.Pid) == j.PidStart && j.PidStart != 0; }

void waitGone(const LaunchdJob& j, std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (alive(j) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int printJob(ToolContext& ctx, const std::string& target, const std::string& label) {
    const LaunchdJob* j = ctx.state.job(label);
    if (!j || !j->Loaded) {
        ctx.err << "Could not find service \"" << label << "\" in domain for system\n";
        return 113;
    }
    bool running = alive(*j);
    ctx.out << target << " = {\n"
            << "\tactive count = " << (running ? 1 : 0) << "\n"
            << "\tpath = " << j->PlistPath << "\n"
            << "\tstate = " << (running ? "running" : "not running") << "\n\n"
            << "\tprogram = " << j->Program << "\n"
            << "\targuments = {\n";
    for (const auto& a : j->Arguments) ctx.out << "\t\t" << a << "\n";
    ctx.out << "\t}\n\n";
    if (running) ctx.out << "\tpid = " << j->Pid << "\n";
    ctx.out << "}\n";
    return 0;
}

int bootout(ToolContext& ctx, const std::string& label) {
    if (::geteuid() != 0) {
        ctx.err << "Boot-out failed: 1: Operation not permitted\n";
        return 1;
    }
    const LaunchdJob* j = ctx.state.job(label);
    if (!j || !j->Loaded) {
        ctx.err << "Boot-out failed: 3: No such process\n";
        return 3;
    }
    LaunchdJob job = *j;
    if (alive(job)) {
        ::kill(job.Pid, SIGTERM);
        waitGone(job, kStopGrace);
        if (alive(job)) ::kill(job.Pid, SIGKILL);
        waitGone(job, std::chrono::seconds(5));
        // As launchd does, what the job left running in its process group goes too.
        ::kill(-job.Pid, SIGKILL);
    }
    Status st = modifyState(ctx.root, [&](State& s) -> Status {
        std::erase_if(s.LaunchdJobs, [&](const LaunchdJob& x) { return x.Label == label; });
        return {};
    });
    if (!st) {
        ctx.err << "launchctl: " << st.error().what() << "\n";
        return 1;
    }
    return 0;
}

struct JobSpec {
    std::string label;
    std::string program;
    std::vector<std::string> arguments;
    std::string out, err, workDir;
    std::vector<std::string> environment;
    bool start = false;
};

Result<JobSpec> readJob(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(std::string(std::strerror(errno)), errno);
    // launchd refuses a list that anybody but root could have written.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 || st.st_size > (off_t)kMaxPlistBytes)
        return fail("Input/output error", EIO);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = parsePlist(text.str());
    if (!doc || !doc->is_object()) return fail("Input/output error", EIO);
    const auto& d = *doc;
    JobSpec j;
    auto str = [&](const char* key, std::string& to) {
        auto it = d.find(key);
        if (it != d.end() && it->is_string()) to = it->get<std::string>();
    };
    str("Label", j.label);
    str("Program", j.program);
    str("StandardOutPath", j.out);
    str("StandardErrorPath", j.err);
    str("WorkingDirectory", j.workDir);
    if (auto it = d.find("ProgramArguments"); it != d.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) j.arguments.push_back(a.get<std::string>());
    if (auto it = d.find("EnvironmentVariables"); it != d.end() && it->is_object())
        for (const auto& [k, v] : it->items())
            if (v.is_string()) j.environment.push_back(k + "=" + v.get<std::string>());
    for (const char* key : {"RunAtLoad", "KeepAlive"})
        if (auto it = d.find(key); it != d.end() && it->is_boolean() && it->get<bool>()) j.start = true;
    if (j.program.empty() && !j.arguments.empty()) j.program = j.arguments.front();
    if (j.arguments.empty() && !j.program.empty()) j.arguments.push_back(j.program);
    if (j.label.empty() || j.program.empty()) return fail("Input/output error", EIO);
    return j;
}

int openLog(const std::string& path) {
    if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    return fd >= 0 ? fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Starts the job's program detached (a second fork, a session of its own), so
// that it outlives this launchctl as a launchd job does. Its pid, or 0.
pid_t spawnJob(const JobSpec& j, const std::string& root) {
    std::vector<std::string> env = {std::string("PATH=") + kJobPath, "VELOR_SIM_ROOT=" + root};
    // A test in a network namespace of its own runs the engines of the jobs it
    // boots in test-relay mode, as the prompt broker does for what it runs.
    if (const char* relay = std::getenv("NETCORE_TEST_RELAY")) env.push_back(std::string("NETCORE_TEST_RELAY=") + relay);
    env.insert(env.end(), j.environment.begin(), j.environment.end());
    std::vector<char*> argv, envp;
    for (const auto& a : j.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out = openLog(j.out), err = j.err == j.out ? ::dup(out) : openLog(j.err);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (out < 0 || err < 0 || null < 0 || ::pipe2(report, O_CLOEXEC) != 0) return 0;
    pid_t mid = ::fork();
    if (mid == 0) {
        pid_t job = ::fork();
        if (job == 0) {
            // A session and process group of its own, which bootout can end whole.
            ::setsid();
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::close_range(3, ~0u, 0);
            if (::chdir(j.workDir.empty() ? "/" : j.workDir.c_str()) != 0) ::_exit(78);
            ::umask(022);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
            ::execve(j.program.c_str(), argv.data(), envp.data());
            ::_exit(78);
        }
        ssize_t w = ::write(report[1], &job, sizeof job);
        ::_exit(w == sizeof job ? 0 : 1);
    }
    ::close(report[1]);
    ::close(out);
    ::close(err);
    ::close(null);
    pid_t job = 0;
    if (mid > 0) {
        if (::read(report[0], &job, sizeof job) != sizeof job) job = 0;
        while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(report[0]);
    return job;
}

int bootstrap(ToolContext& ctx, const std::string& plistPath) {
    if (::geteuid() != 0) {
        ctx.err << "Bootstrap failed: 1: Operation not permitted\n";
        return 1;
    }
    auto spec = readJob(plistPath);
    if (!spec) {
        int code = spec.error().code == ENOENT ? 2 : 5;
        ctx.err << "Bootstrap failed: " << code << ": " << (code == 2 ? "No such file or directory" : "Input/output error")
                << "\n";
        return code;
    }
    int status = 0;
    Status st = modifyState(ctx.root, [&](State& s) -> Status {
        if (const LaunchdJob* j = s.job(spec->label); j && j->Loaded) {
            status = 5;
            return {};
        }
        LaunchdJob job{spec->label, spec->program, spec->arguments, plistPath, true, 0, 0, 0};
        if (spec->start) {
            job.Pid = spawnJob(*spec, ctx.root);
            job.PidStart = job.Pid > 0 ? processStart(job.Pid) : 0;
        }
        std::erase_if(s.LaunchdJobs, [&](const LaunchdJob& x) { return x.Label == spec->label; });
        s.LaunchdJobs.push_back(std::move(job));
        return {};
    });
    if (!st) {
        ctx.err << "launchctl: " << st.error().what() << "\n";
        return 1;
    }
    if (status != 0) ctx.err << "Bootstrap failed: 5: Input/output error\n";
    return status;
}

}  // namespace

uint64_t processStart(int pid) {
    std::string line = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: fields follow the last ")".
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::string state;
    rest >> state;
    if (state == "Z" || state == "X") return 0;
    // Field 22 (starttime); state was field 3.
    for (int i = 4; i <= 22; ++i)
        if (!(rest >> field)) return 0;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return 0;
    }
}

int launchctlMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    std::string label;
    if (a.size() == 2 && a[0] == "print" && !jobTarget(a[1], label).empty()) return printJob(ctx, a[1], label);
    if (a.size() == 2 && a[0] == "bootout" && !jobTarget(a[1], label).empty()) return bootout(ctx, label);
    if (a.size() == 3 && a[0] == "bootstrap" && a[1] == "system") {
        std::error_code ec;
        auto abs = std::filesystem::absolute(a[2], ec);
        return bootstrap(ctx, ec ? a[2] : abs.lexically_normal().string());
    }
    if (a.size() >= 3 && a[0] == "asuser") return launchctlAsUser(ctx);
    ctx.err << "launchctl: this call is not simulated\n";
    return 64;
}

}  // namespace velor::sim
