/*
 * Carries one shell command from an unprivileged client to a process running as root, and its
 * result back, over a Unix stream socket. The client sends one JSON line and reads until the
 * broker closes; the broker checks who is calling, reads the line, looks up the simulated answer,
 * runs the command in a forked child and replies with one JSON line. Connections are served one
 * after another in a single thread, so a long command holds up those behind it. A refusal or a
 * failure to start travels in the error field, while a command that ran reports status and output.
 */
#include "sim/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/fd.h"
#include "common/json_reader.h"
#include "common/local_socket.h"
#include "sim/state.h"

namespace velor::sim {

namespace {

// 64 KiB. readLine may overshoot this by part of a chunk, and serveOne takes a size above it as
// the sign of an oversized request.
constexpr size_t kMaxRequestBytes = 64 << 10;
constexpr size_t kMaxReplyBytes = 4 << 20;
// 1 MiB for each of stdout and stderr; what a command writes beyond that is dropped without a
// note.
constexpr size_t kMaxOutputBytes = 1 << 20;
// While the broker waits for one client's line it serves nobody else, so a silent client can hold
// it for five seconds at most.
constexpr auto kRequestLimit = std::chrono::seconds(5);

// Set by the signal handler and read by the accept loop, hence the one type that a handler may
// portably write. A running command is not interrupted by it: the loop looks again only after
// serveOne returns.
volatile sig_atomic_t gStop = 0;

// The zeroed struct and the copy of one byte less than the field keep the path terminated. A
// longer path is cut here, so the caller has to check the length itself.
sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// send may take only part of the data, so the loop goes on from the offset. MSG_NOSIGNAL turns a
// vanished peer into an error return, which the client needs because it does not ignore SIGPIPE.
bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads up to a line end, the peer's close, limit bytes or the deadline.
std::string readLine(int fd, size_t limit, std::chrono::steady_clock::time_point deadline, bool untilClose) {
    // The result does not say why reading ended: a partial line after a timeout looks like one
    // after a close. Both callers leave it to the JSON parse to reject what is incomplete.
    std::string buf;
    char chunk[8192];
    while (buf.size() <= limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Waits for a second at most before the deadline is looked at again; with 300 ms left it
        // waits 300 ms.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        // A timeout and an interrupted poll both go back to the deadline check.
        if (r <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        if (!untilClose && buf.find('\n') != std::string::npos) break;
    }
    return buf;
}

// The command wrote through a duplicate of this descriptor, which shares its file offset, so
// without the rewind the read would start at the end and find nothing.
std::string readCapped(int fd) {
    std::string s;
    char buf[65536];
    ::lseek(fd, 0, SEEK_SET);
    while (s.size() < kMaxOutputBytes) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxOutputBytes - s.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// A private scratch file for a command's output, gone from the folder at once.
int scratch(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These two errors mean that the file system or the kernel lacks O_TMPFILE; then a named file
    // is made and unlinked. Any other failure returns -1 with errno set.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    std::string tmpl = dir + "/.prompt-output.XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
    return fd;
}

// Output goes to files, not pipes: the command cannot stall on a full pipe, and a background
// process that keeps the output open does not delay the reply.
PromptRun runAsRoot(const std::string& root, const std::string& command, std::chrono::milliseconds limit) {
    PromptRun r;
    Fd out(scratch(stateDir(root))), err(scratch(stateDir(root)));
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out.get() < 0 || err.get() < 0 || null.get() < 0) {
        r.error = std::string("no scratch files: ") + std::strerror(errno) + " (-1)";
        return r;
    }
    const std::string sh = rootPath(root, "/bin/sh");
    std::vector<std::string> env = {
        "PATH=" + rootPath(root, "/usr/bin") + ":" + rootPath(root, "/bin") + ":" + rootPath(root, "/usr/sbin") + ":" +
            rootPath(root, "/sbin") + ":/usr/bin:/bin:/usr/sbin:/sbin",
        "VELOR_SIM_ROOT=" + root, "HOME=" + rootPath(root, "/var/root"), "USER=root", "LOGNAME=root", "SHELL=/bin/sh"};
    // A test in a network namespace of its own puts the engines that approved
    // commands start in test-relay mode, as it does its own.
    if (const char* relay = std::getenv("NETCORE_TEST_RELAY")) env.push_back(std::string("NETCORE_TEST_RELAY=") + relay);
    // Holds pointers into the strings of env, so env must be complete by now; a later push_back
    // could move them.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = ::fork();
    // In the child, setsid makes the shell leader of a group numbered by its pid, which the kill
    // below relies on. dup2 clears close-on-exec on 0 to 2, and everything above is closed.
    if (pid == 0) {
        ::setsid();
        ::dup2(null.get(), 0);
        ::dup2(out.get(), 1);
        ::dup2(err.get(), 2);
        ::close_range(3, ~0u, 0);
        if (::chdir("/") != 0) ::_exit(126);
        // A blocked or ignored signal stays so across exec. The broker ignores SIGPIPE, and
        // without this reset the command would too.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::execve(sh.c_str(), const_cast<char**>(argv), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        r.error = std::string("fork: ") + std::strerror(errno) + " (-1)";
        return r;
    }
    auto until = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &raw, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        // At the limit the whole process group is killed, not just the shell, and the blocking
        // wait then reaps the shell. The status becomes 137, from 128 + 9.
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Follows the shell's convention: exit code 3 stays 3, death by signal 15 gives 143.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    r.out = readCapped(out.get());
    r.err = readCapped(err.get());
    return r;
}

// The presence of "error" tells the client which of the two shapes it got. dump escapes line ends
// inside strings, so the reply stays one line, and it replaces invalid UTF-8, which would
// otherwise throw on binary output.
std::string encode(const PromptRun& r) {
    nlohmann::json j = r.error.empty() ? nlohmann::json{{"status", r.status}, {"stdout", r.out}, {"stderr", r.err}}
                                       : nlohmann::json{{"error", r.error}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void serveOne(const std::string& root, int fd, std::chrono::milliseconds limit) {
    PromptRun refused;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The uid comes from the kernel, not from the request, so a client cannot claim another one.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    auto console = consoleUser(root);
    // If the console's owner cannot be determined, only root gets through.
    bool allowed = cred.uid == 0 || (console && *console != 0 && *console == cred.uid);
    if (!allowed) {
        refused.error = "the administrator prompt shows only in the console owner's session (-1)";
        sendAll(fd, encode(refused));
        return;
    }
    std::string line = readLine(fd, kMaxRequestBytes, std::chrono::steady_clock::now() + kRequestLimit, false);
    // Without a line end, find gives npos and the whole text is parsed, so a client may also end
    // its request by closing its sending side.
    auto doc = readJSON(line.substr(0, line.find('\n')), 4);
    if (line.size() > kMaxRequestBytes || !doc || !doc->is_object() || !doc->contains("command") ||
        !(*doc)["command"].is_string()) {
        refused.error = "malformed prompt request (-1)";
        sendAll(fd, encode(refused));
        return;
    }
    auto state = loadState(root);
    // The state is loaded anew for each request, so a changed answer counts from the next one. An
    // unreadable state, or an answer other than "approve" and "fail", is reported as a cancel.
    if (!state || state->Prompt.Answer != "approve") {
        refused.error = state && state->Prompt.Answer == "fail" ? state->Prompt.FailText + " (-60007)"
                                                                 : "User canceled. (-128)";
        sendAll(fd, encode(refused));
        return;
    }
    sendAll(fd, encode(runAsRoot(root, (*doc)["command"].get<std::string>(), limit)));
}

}  // namespace

std::string promptSocketPath(const std::string& root) { return stateDir(root) + "/prompt.sock"; }

int runPromptBroker(const std::string& root, std::ostream& err, std::chrono::milliseconds commandLimit) {
    if (::geteuid() != 0) {
        err << "prompt-broker: must run as root\n";
        return 1;
    }
    const std::string path = promptSocketPath(root);
    // Bound and listening under a name of its own first, then moved to the
    // socket's path: whoever sees the path can connect at once.
    const std::string fresh = path + ".new";
    // Installed before the socket appears, so an early signal still leads to the unlink at the
    // end.
    struct sigaction sa {};
    sa.sa_handler = [](int) { gStop = 1; };
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    LocalSocket listener = listenLocal(fresh, {.mode = 0666, .backlog = 8, .replace = true});
    if (listener.failed == LocalStep::address) {
        err << "prompt-broker: socket path too long: " << path << "\n";
        return 1;
    }
    if (!listener || ::rename(fresh.c_str(), path.c_str()) != 0) {
        // errno belongs to the failed rename only if listening worked; otherwise the listener
        // brings its own code.
        const int code = listener ? errno : listener.code;
        err << "prompt-broker: " << path << ": " << std::strerror(code) << "\n";
        ::unlink(fresh.c_str());
        return 1;
    }
    // One prompt at a time, as on the Mac.
    while (!gStop) {
        // The timeout bounds the delay of a stop signal that lands between the test of gStop and
        // the poll.
        pollfd p{listener.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        Fd conn = acceptLocal(listener.fd.get());
        if (conn.get() >= 0) serveOne(root, conn.get(), commandLimit);
    }
    ::unlink(path.c_str());
    return 0;
}

PromptRun askPromptBroker(const std::string& root, const std::string& command) {
    PromptRun r;
    const std::string path = promptSocketPath(root);
    sockaddr_un addr = socketAddress(path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Checked before connect, since socketAddress would have cut a long path and the client might
    // reach some other socket.
    if (fd.get() < 0 || path.size() >= sizeof addr.sun_path ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        r.error = "no administrator prompt broker listens at " + path + " (-1)";
        return r;
    }
    if (!sendAll(fd.get(), nlohmann::json{{"command", command}}.dump() + "\n")) {
        r.error = "the prompt broker went away (-1)";
        return r;
    }
    // The command may take long; the broker bounds it.
    std::string line = readLine(fd.get(), kMaxReplyBytes, std::chrono::steady_clock::now() + std::chrono::hours(1), true);
    auto doc = readJSON(line, 4);
    if (!doc || !doc->is_object()) {
        r.error = "no answer from the prompt broker (-1)";
        return r;
    }
    // A missing member reads as null here, and the get on it throws, so missing and mistyped
    // fields both end in the catch. Fields read before that stay set, so callers must look at
    // error first.
    try {
        if (doc->contains("error")) {
            r.error = (*doc)["error"].get<std::string>();
        } else {
            r.status = (*doc)["status"].get<int>();
            r.out = (*doc)["stdout"].get<std::string>();
            r.err = (*doc)["stderr"].get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
        r.error = "a malformed answer from the prompt broker (-1)";
    }
    return r;
}

}  // namespace velor::sim
