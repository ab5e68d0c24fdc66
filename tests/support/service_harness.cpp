/*
 * Lays out a temporary simulated root, runs the service in it as a child process and talks to its
 * Unix socket through forked children that take on the wanted user id. The constructor fixes the
 * order: folders, channel file, then the start, which polls the socket. A pid_ above 0 is a child
 * not yet reaped; the method that reaps it stores the status in exit_ and sets pid_ to -1, so
 * later calls do not signal or wait for a stale pid. Process output goes to files beside the root
 * and is read back on demand.
 */
#include "tests/support/service_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/process.h"

namespace velor::test {

namespace fs = std::filesystem;

namespace {

// create_directories is subject to the umask, so the mode is set explicitly afterwards. That
// reaches only the last folder, not parents made on the way.
void mkdirs(const std::string& dir, mode_t mode = 0755) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
}

// Child side of exchangeAs: only system calls, no allocation, since the parent may be threaded.
[[noreturn]] void exchangeChild(uid_t uid, const sockaddr_un& addr, const char* bytes, size_t len, bool hangUp,
                                int out, unsigned limitSeconds) {
    // This child never execs, so close-on-exec does not apply: drop every other
    // descriptor, or a pipe another thread's exchange has open at this moment
    // stays open here and that reader waits for this exchange to end too.
    if (out != 3) {
        // With the pipe's write end at 3, a single range from 4 up covers the other descriptors to
        // drop.
        if (::dup2(out, 3) < 0) ::_exit(6);
        out = 3;
    }
    // Where the kernel refuses close_range, the loop closes them one by one, up to 4095.
    if (::close_range(4, ~0U, 0) != 0)
        for (int fd = 4; fd < 4096; ++fd) ::close(fd);
    ::alarm(limitSeconds);
    // The user must change before the connect: the peer credentials of a Unix socket are those the
    // client had when it connected. For uid 0 the child stays the user the test runs as.
    if (uid != 0 && !becomeUser(uid, uid)) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(4);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(5);
    size_t off = 0;
    while (off < len) {
        ssize_t n = ::send(fd, bytes + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the service may close on us mid-way: read what it said anyway
        off += static_cast<size_t>(n);
    }
    // Only the sending side is shut: the service sees the end of its input, while its reply can
    // still come in below.
    if (hangUp) ::shutdown(fd, SHUT_WR);
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::write(out, buf, static_cast<size_t>(n)) != n) break;
    }
    ::_exit(0);
}

// Reads until every write end of the pipe is closed, so the caller has to close its own copy first
// or this never returns. A read interrupted by a signal is repeated.
std::string readAll(int fd) {
    std::string s;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// Turns a raw wait status into a plain number: a process that ended with exit(2) gives 2, one
// killed by a signal gives -1.
int exitCode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Connects instead of looking for the file, because a socket file can exist with nobody listening,
// and then the connect is refused. The address starts zeroed and the copy stops one byte short,
// which keeps the path terminated.
bool canConnect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// The child copies what the service sends into a pipe. The parent drains the pipe to its end and
// only then reaps the child: waiting first could hang, with the child blocked on a full pipe.
Exchange exchangeAs(uid_t uid, const std::string& socketPath, const std::string& bytes, bool hangUp,
                    std::chrono::milliseconds limit) {
    Exchange ex;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero has to fit too, hence >=. A path too long, like a failed pipe, returns
    // an Exchange with both flags false.
    if (socketPath.size() >= sizeof addr.sun_path) return ex;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int pipeFD[2];
    // Close-on-exec keeps a program started meanwhile by another thread from inheriting the write
    // end and holding off the end of file.
    if (::pipe2(pipeFD, O_CLOEXEC) != 0) return ex;
    // alarm() counts whole seconds and takes 0 as no alarm, so the limit is rounded up and is at
    // least 1: 1500 ms gives 2499 / 1000 = 2, and 20000 ms stays 20.
    unsigned secs = static_cast<unsigned>(std::max<long long>(1, (patient(limit).count() + 999) / 1000));
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFD[0]);
        exchangeChild(uid, addr, bytes.data(), bytes.size(), hangUp, pipeFD[1], secs);
    }
    ::close(pipeFD[1]);
    ex.raw = readAll(pipeFD[0]);
    ::close(pipeFD[0]);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    // The child reaches status 0 only after its connect succeeded; 3 to 6 tell which step failed.
    // A child ended by its alarm was killed by a signal and has no exit status, so it does not
    // count as connected.
    ex.connected = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    auto nl = ex.raw.find('\n');
    if (nl != std::string::npos) {
        try {
            // Only the first line is decoded. replied is set after the parse, so a line that is
            // not JSON leaves it false, with the bytes still in raw.
            ex.reply = nlohmann::json::parse(ex.raw.substr(0, nl));
            ex.replied = true;
        } catch (const std::exception&) {
        }
    }
    return ex;
}

std::string sampleChannelsJSON() {
    // ordered_json keeps the keys as written here; the plain json type would sort them.
    nlohmann::ordered_json cfg = {
        {"interface", ""},
        {"control_port", 24100},
        {"engine_port", 24080},
        {"traffic_port", 24090},
        {"channels",
         nlohmann::ordered_json::array(
             {{{"id", "lab-quic"},
               {"name", "Лаборатория QUIC"},
               {"type", "quic"},
               {"server", "198.51.100.10"},
               {"port", 8443},
               {"sni", "lab.test.velor.example"},
               {"password", "quic-secret-password"},
               {"obfs_password", "obfs-secret"},
               {"transport", "salamander"}},
              {{"id", "lab-tls"},
               {"name", "Лаборатория TLS"},
               {"type", "tls"},
               {"server", "198.51.100.11"},
               {"port", 443},
               {"sni", "tls.test.velor.example"},
               {"uuid", "6f1c2d3e-4b5a-4c6d-8e7f-1a2b3c4d5e6f"}}})}};
    return cfg.dump(2) + "\n";
}

ServiceHarness::ServiceHarness() : ServiceHarness(Options{}) {}

ServiceHarness::ServiceHarness(Options o) : opt_(std::move(o)) {
    // Other users must reach the socket through the root's folders.
    ::chmod(base_.path().c_str(), 0755);
    root_ = base_.path() + "/root";
    layOut();
    writeFile(defaultsPath(), opt_.channelsJSON);
    if (opt_.start) start();
}

ServiceHarness::~ServiceHarness() {
    // SIGKILL cannot be caught or ignored, so the service gets no chance to hold up the wait
    // inside stop().
    if (running()) stop(SIGKILL);
}

void ServiceHarness::layOut() {
    mkdirs(root_);
    // Without macsim, or when it fails, the root stays bare and the steps below still make the
    // least the service needs.
    std::string macsim = binDir() + "/macsim";
    if (::access(macsim.c_str(), X_OK) == 0) {
        std::string cmd = macsim + " install-root '" + root_ + "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
    }
    // What the service itself relies on, whatever the simulated root already holds.
    mkdirs(root_ + "/var/run");
    mkdirs(root_ + "/dev");
    if (::access((root_ + "/dev/console").c_str(), F_OK) != 0) writeFile(root_ + "/dev/console", "");
    mkdirs(root_ + "/Library/PrivilegedHelperTools/Velor");
    ::chmod(root_.c_str(), 0755);
    if (opt_.linkEngine) {
        std::error_code ec;
        // The link needs an existing parent folder. The one for the default engine path was made
        // above; with another opt_.engine in a missing folder, create_symlink throws.
        if (!fs::exists(enginePath(), ec)) fs::create_symlink(binDir() + "/netcore", enginePath());
    }
}

void ServiceHarness::setConsoleOwner(uid_t uid) {
    std::string console = root_ + "/dev/console";
    if (::chown(console.c_str(), uid, uid) != 0) throw std::runtime_error("chown " + console + ": " + std::strerror(errno));
}

void ServiceHarness::storeSignedOut(uid_t uid) {
    const std::string credentials = stateDir() + "/credentials";
    std::filesystem::create_directories(credentials);
    ::chmod(credentials.c_str(), 0700);
    const std::string token = credentials + "/" + std::to_string(uid) + ".token";
    // O_TRUNC empties a token stored earlier, and O_NOFOLLOW makes the open fail if the name is a
    // symbolic link. For uid 501 the file is 501.token.
    int fd = ::open(token.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("open " + token + ": " + std::strerror(errno));
    ::close(fd);
}

std::vector<std::string> ServiceHarness::environment() const {
    std::vector<std::string> env{"VELOR_SIM_ROOT=" + root_, "PATH=/usr/bin:/bin", "TZ=UTC", "LANG=C.UTF-8"};
    // Extra entries are appended, not merged: a name already among the fixed ones appears twice.
    env.insert(env.end(), opt_.environment.begin(), opt_.environment.end());
    return env;
}

std::vector<std::string> ServiceHarness::serviceArgs() const {
    return {binDir() + "/" + opt_.binary, "-daemon", "-defaults", defaultsPath(), "-engine", enginePath()};
}

bool ServiceHarness::start(const std::vector<std::string>& extraArgs) {
    // Forgets the status of an earlier run, so that exitStatus() speaks of this one.
    exit_.reset();
    std::vector<std::string> argv = serviceArgs();
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::string out = base_.path() + "/service.out", err = base_.path() + "/service.err";
    auto env = environment();
    // pid_ is overwritten here, so an earlier service must have been stopped before start() is
    // called again.
    pid_ = spawnProcess(argv, env, out, err);
    // Ready once the socket takes connections; a service that exits first failed to start.
    for (int i = 0; i < 2000; ++i) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            exit_ = exitCode(raw);
            pid_ = -1;
            return false;
        }
        // The probe is a real connection closed without a byte sent, so the service has seen at
        // least one of these before a test's first command.
        if (canConnect(socketPath())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 2000 passes with 5 ms between them come to about 10 seconds or more. A service still not
    // answering is killed, which leaves -1 in exit_.
    stop(SIGKILL);
    return false;
}

// With no process to signal, returns the status stored when the last one was reaped, or -1 if
// there is none.
int ServiceHarness::stop(int sig) {
    if (pid_ <= 0) return exit_.value_or(-1);
    ::kill(pid_, sig);
    return waitExit();
}

// Blocks without a time limit, so the process must be about to end by itself or have been sent a
// signal that ends it.
int ServiceHarness::waitExit() {
    if (pid_ <= 0) return exit_.value_or(-1);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    exit_ = exitCode(raw);
    pid_ = -1;
    return *exit_;
}

// Asking also reaps: if the service has ended by itself, its status is stored here and stays
// available through exitStatus().
bool ServiceHarness::running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        exit_ = exitCode(raw);
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ServiceHarness::stderrText() const { return readFile(base_.path() + "/service.err"); }

Exchange ServiceHarness::send(uid_t uid, const std::string& bytes, bool hangUp) {
    return exchangeAs(uid, socketPath(), bytes, hangUp);
}

// dump() without an indent writes no line breaks and escapes those inside strings, so the only
// newline sent is the one that ends the command.
Exchange ServiceHarness::command(uid_t uid, const nlohmann::json& cmd) { return send(uid, cmd.dump() + "\n"); }

std::vector<std::string> journalFileLines(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives no lines instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        // For the prefix "a", the name "a-1.log" matches, while "a.log" and "a-1.log.gz" do not.
        if (name.rfind(prefix + "-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
            files.push_back(e.path().string());
    }
    // Directory iteration has no set order. Sorting goes by name, so files come out by age only as
    // far as their names sort that way.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& f : files) {
        std::string text = readFile(f);
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            // A last line without a newline still counts: "x\n\ny" gives "x", an empty line and
            // "y". A newline at the very end adds no extra line.
            if (nl == std::string::npos) nl = text.size();
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
    }
    return lines;
}

// The parts may stand in any order but must share one line. Without any lines the answer is false,
// even for empty parts.
bool journalFolderHas(const std::string& dir, const std::string& prefix, const std::vector<std::string>& parts) {
    for (const auto& line : journalFileLines(dir, prefix)) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

std::vector<std::string> ServiceHarness::journalLines(const std::string& prefix) const {
    return journalFileLines(logDir(), prefix);
}

bool ServiceHarness::journalHas(const std::string& prefix, const std::vector<std::string>& parts) const {
    return journalFolderHas(logDir(), prefix, parts);
}

bool ServiceHarness::journalShows(const std::string& prefix, const std::vector<std::string>& parts) const {
    // Each try reads the files afresh, so lines written during the wait are found.
    return within(std::chrono::seconds(10), [&] { return journalHas(prefix, parts); });
}

bool ServiceHarness::stderrShows(const std::string& text) const {
    return within(std::chrono::seconds(10), [&] { return stderrText().find(text) != std::string::npos; });
}

ProcessResult ServiceHarness::runHelper(const std::vector<std::string>& args, uid_t uid,
                                        const std::string& binary, bool ownNetwork) const {
    // The counter keeps the output files of successive runs apart: the third run in process 300
    // writes run-300-3.out and run-300-3.err.
    static int serial = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    std::string out = base_.path() + "/run-" + tag + ".out", err = base_.path() + "/run-" + tag + ".err";
    std::vector<std::string> argv{binDir() + "/" + binary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = environment();
    pid_t child = spawnProcess(argv, env, out, err, uid, {.ownNetwork = ownNetwork});
    // Waits for the helper's end without a limit, then reads its output. As that goes to files, a
    // talkative helper cannot block on a full pipe.
    int raw = 0;
    ::waitpid(child, &raw, 0);
    ProcessResult r;
    r.status = exitCode(raw);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

}  // namespace velor::test
