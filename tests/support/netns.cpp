#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "tests/support/paths.h"

namespace velor::test {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// Waits for pid up to `ms`, stretched in a sanitized build; the decoded
// status, or -1 while it still runs.
int waitFor(pid_t pid, int ms) {
    ms *= kPatience;
    for (int waited = 0;; waited += 10) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -2;
        if (waited >= ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The Mac hands out local ports from 49152 up; this machine from 32768, which
// takes in the fixed ports the programs listen on (the update endpoint's
// 40483 among them), so that a connection's own end could hold one by chance.
// A fresh network namespace gets the Mac's range. Allocates nothing: a forked
// child calls it before exec.
bool useMacPortRange() {
    int fd = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static constexpr char kRange[] = "49152 65535\n";
    bool written = ::write(fd, kRange, sizeof kRange - 1) == static_cast<ssize_t>(sizeof kRange - 1);
    return ::close(fd) == 0 && written;
}

Status enterNamespaces(int flags) {
    if (::unshare(flags) != 0) return sysError("unshare", errno);
    if ((flags & CLONE_NEWNS) && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return sysError("make mounts private", errno);
    if ((flags & CLONE_NEWNET) && !useMacPortRange()) return sysError("set the local port range", errno);
    return runTool({kIp, "link", "set", "lo", "up"});
}

bool readByte(int fd) {
    char c;
    return ::read(fd, &c, 1) == 1;
}
void writeByte(int fd) {
    char c = 1;
    (void)!::write(fd, &c, 1);
}

// A wait's raw status as the runner reports it: the exit status, or 128+n
// for signal n.
int decoded(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// The body's own process: its outcome as the exit status.
[[noreturn]] void runBody(const std::function<void()>& body) {
    int rc = 0;
    try {
        body();
        rc = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "namespace body threw: %s\n", e.what());
        rc = 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

// PID 1 of the test's namespace, with the namespace's own /proc (the socket
// tables and the tests find processes by the namespace's pids there). The
// body runs as its child, not as PID 1, which would take no signal it has no
// handler for and would leave orphans unreaped. It reaps whatever is left to
// it and ends with the body's status; the kernel then kills everything still
// in the namespace, however the body ended and whatever it started.
[[noreturn]] void runInit(const std::function<void()>& body, const sigset_t& bodyMask, int keeperAlive) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(3);
    // The keeper may have gone before the line above: then its end of the pipe is closed.
    char c;
    if (::read(keeperAlive, &c, 1) == 0) _exit(3);
    ::close(keeperAlive);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "namespace: mount /proc: %s\n", std::strerror(errno));
        _exit(3);
    }
    ::pthread_sigmask(SIG_SETMASK, &bodyMask, nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "namespace: fork: %s\n", std::strerror(errno));
        _exit(3);
    }
    if (pid == 0) runBody(body);
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(-1, &raw, 0);
        if (r == pid) _exit(decoded(raw));
        if (r < 0 && errno != EINTR) _exit(3);
    }
}

// Outside the new PID namespace (its pids are the test's): starts the
// namespace's init and ends with its status. SIGTERM (the runner's timeout)
// kills the init, and with it the whole namespace, before it returns.
[[noreturn]] void keepNamespace(const std::function<void()>& body) {
    sigset_t waited, bodyMask;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &waited, &bodyMask);
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC | O_NONBLOCK) != 0) _exit(3);
    pid_t init = ::fork();
    if (init < 0) {
        std::fprintf(stderr, "namespace: fork: %s\n", std::strerror(errno));
        _exit(3);
    }
    if (init == 0) {
        ::close(alive[1]);
        runInit(body, bodyMask, alive[0]);
    }
    ::close(alive[0]);
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(init, &raw, WNOHANG);
        if (r == init) _exit(decoded(raw));
        if (r < 0 && errno != EINTR) _exit(3);
        // SIGCHLD wakes it; the tick is only a backstop.
        const timespec tick{1, 0};
        if (::sigtimedwait(&waited, nullptr, &tick) == SIGTERM) ::kill(init, SIGKILL);
    }
}

}  // namespace

bool enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0 || !useMacPortRange()) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return up;
}

std::string netnsUnavailable() {
    static const std::string reason = [] {
        if (::geteuid() != 0) return std::string("needs root to make network namespaces");
        if (::access(kIp, X_OK) != 0) return std::string("needs ") + kIp;
        pid_t pid = ::fork();
        if (pid == 0) _exit(::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) == 0 ? 0 : 1);
        if (pid < 0 || waitFor(pid, 5000) != 0) return std::string("cannot make network namespaces here");
        return std::string();
    }();
    return reason;
}

int runInNetns(const std::function<void()>& body, int timeoutSeconds) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t test = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return -3;
    if (pid == 0) {
        ::setpgid(0, 0);
        // Whatever ends the test's own process ends the namespace too.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) _exit(3);
        if (auto s = enterNamespaces(CLONE_NEWNET | CLONE_NEWNS); !s) {
            std::fprintf(stderr, "namespace: %s\n", s.error().message.c_str());
            _exit(3);
        }
        // Only now: the tool that set loopback up would have been the
        // namespace's first process, and its end the namespace's.
        if (::unshare(CLONE_NEWPID) != 0) {
            std::fprintf(stderr, "namespace: unshare pid: %s\n", std::strerror(errno));
            _exit(3);
        }
        keepNamespace(body);
    }
    int rc = waitFor(pid, timeoutSeconds * 1000);
    if (rc == -1) {
        // The keeper kills the namespace's init and returns once the kernel
        // has ended everything in it; killed outright if it does not.
        ::kill(pid, SIGTERM);
        if (waitFor(pid, 5000) == -1) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            waitFor(pid, 5000);
        }
        std::fprintf(stderr, "namespace test timed out after %d s\n", timeoutSeconds * kPatience);
    }
    return rc;
}

Status runTool(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid < 0) return sysError("fork", errno);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    int rc = waitFor(pid, 10000);
    if (rc != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
        return fail(cmd + ": exit " + std::to_string(rc));
    }
    return {};
}

Status addLoopbackAddress(const std::string& cidr) { return runTool({kIp, "addr", "add", cidr, "dev", "lo"}); }

Status useHosts(const std::vector<std::pair<std::string, std::string>>& entries) {
    char tmpl[] = "/tmp/velor-hosts-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return sysError("mkstemp", errno);
    std::string text = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& [name, addr] : entries) text += addr + " " + name + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    Status s;
    if (!ok) s = fail("write hosts file");
    else if (::mount(tmpl, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) s = sysError("bind hosts file", errno);
    // The mount keeps the file alive; the name can go at once.
    ::unlink(tmpl);
    return s;
}

Result<std::unique_ptr<FarHost>> FarHost::start(const FarHostOptions& o, std::function<void()> body) {
    int up[2], go[2], ready[2];
    if (::pipe(up) != 0 || ::pipe(go) != 0 || ::pipe(ready) != 0) return sysError("pipe", errno);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return sysError("fork", errno);
    if (pid == 0) {
        ::close(up[0]);
        ::close(go[1]);
        ::close(ready[0]);
        if (::unshare(CLONE_NEWNET) != 0 || !useMacPortRange()) _exit(3);
        writeByte(up[1]);
        if (!readByte(go[0])) _exit(3);
        bool ok = runTool({kIp, "link", "set", "lo", "up"}) && runTool({kIp, "addr", "add", o.remoteAddress, "dev", o.remoteInterface}) &&
                  runTool({kIp, "link", "set", o.remoteInterface, "up"});
        for (const auto& a : o.extraRemoteLoopback) ok = ok && addLoopbackAddress(a);
        if (!ok) _exit(3);
        writeByte(ready[1]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    ::close(up[1]);
    ::close(go[0]);
    ::close(ready[1]);
    std::unique_ptr<FarHost> host(new FarHost());
    host->pid_ = pid;
    auto cleanup = [&] {
        ::close(up[0]);
        ::close(go[1]);
        ::close(ready[0]);
    };
    if (!readByte(up[0])) {
        cleanup();
        return fail("far host did not start");
    }
    Status s = runTool({kIp, "link", "add", o.localInterface, "type", "veth", "peer", "name", o.remoteInterface, "netns", std::to_string(pid)});
    if (s) s = runTool({kIp, "addr", "add", o.localAddress, "dev", o.localInterface});
    if (s) s = runTool({kIp, "link", "set", o.localInterface, "up"});
    if (!s) {
        cleanup();
        return s.error();
    }
    writeByte(go[1]);
    bool ready_ok = readByte(ready[0]);
    cleanup();
    if (!ready_ok) return fail("far host failed to configure its side");
    return host;
}

FarHost::~FarHost() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (waitFor(pid_, 5000) == -1) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, 5000);
    }
}

void waitForStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    ::sigwait(&set, &sig);
}

Result<std::unique_ptr<Spawned>> Spawned::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                                const std::string& outputFile) {
    int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("open", outputFile, errno);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fd);
        return sysError("fork", errno);
    }
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(fd);
    std::unique_ptr<Spawned> s(new Spawned());
    s->pid_ = pid;
    s->out_ = outputFile;
    return s;
}

int Spawned::wait(int seconds) {
    if (status_ >= 0) return status_;
    int rc = waitFor(pid_, seconds * 1000);
    if (rc >= 0) status_ = rc;
    return rc;
}

int Spawned::terminate(int seconds) {
    if (status_ >= 0) return status_;
    ::kill(pid_, SIGTERM);
    int rc = wait(seconds);
    if (rc == -1) {
        ::kill(pid_, SIGKILL);
        wait(5);
        return -1;
    }
    return rc;
}

Spawned::~Spawned() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, 5000);
    }
}

std::string Spawned::output() const { return readFile(out_); }

bool waitPort(int port, int ms, const std::string& host) {
    ms *= kPatience;
    for (int waited = 0; waited <= ms; waited += 50) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const MonoTime deadline = steadyNow() + patient(limit);
    while (steadyNow() < deadline) {
        if (done()) return true;
        sleepFor(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace velor::test
