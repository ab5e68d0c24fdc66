/*
 * Runs a helper process as a chosen user beside a ServiceHarness and talks to it in plain HTTP
 * over a Unix socket. The constructor prepares the user's folders, start() spawns the process and
 * waits until that very process answers, and stop() or running() collects its exit status. A
 * request is built by requestBytes, carried by exchangeAs under a given uid and taken apart by
 * parseReply. A pid_ above zero stands for a child not yet collected; once it is collected, exit_
 * holds the status.
 */
#include "tests/support/user_helper_harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::test {

namespace fs = std::filesystem;

namespace {

// Creates missing parents as well, but changes owner and mode only on the last folder. The uid
// also serves as the group id. The explicit chmod makes the mode independent of the umask.
void ownedFolder(const std::string& dir, uid_t uid, mode_t mode) {
    fs::create_directories(dir);
    if (::chown(dir.c_str(), uid, uid) != 0 || ::chmod(dir.c_str(), mode) != 0)
        throw std::runtime_error("chown " + dir + ": " + std::strerror(errno));
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The pid of the process listening on a Unix socket, -1 when none answers.
pid_t listenerOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // On a connected Unix socket, Linux reports the credentials of the process that called
    // listen(), so connecting is enough to learn the pid and no request is sent.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    ::close(fd);
    return ok ? cred.pid : -1;
}

// Accepts incomplete replies: without a blank line the whole text counts as the head and the body
// stays empty. The status is set only from a line that begins with "HTTP/", so "HTTP/1.0 200 OK"
// gives 200.
HelperReply parseReply(const Exchange& ex) {
    HelperReply r;
    r.connected = ex.connected;
    r.raw = ex.raw;
    auto headEnd = ex.raw.find("\r\n\r\n");
    std::string head = ex.raw.substr(0, headEnd);
    if (headEnd != std::string::npos) r.body = ex.raw.substr(headEnd + 4);
    size_t at = 0;
    // The last line has no line break of its own, so its end is taken as head.size() and at then
    // lands two past it, which ends the loop. An empty reply still makes one pass, with an empty
    // status line.
    for (bool first = true; at <= head.size(); first = false) {
        size_t nl = head.find("\r\n", at);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(at, nl - at);
        at = nl + 2;
        if (first) {
            r.statusLine = line;
            auto sp = line.find(' ');
            if (line.rfind("HTTP/", 0) == 0 && sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

}  // namespace

ServiceHarness::Options relayServiceOptions() {
    ServiceHarness::Options o;
    o.environment = {"NETCORE_TEST_RELAY=1"};
    o.linkEngine = true;
    return o;
}

// The false turns parse exceptions off: a body that is not JSON gives a discarded value.
nlohmann::ordered_json HelperReply::json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }

std::string HelperReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return "";
}

UserHelperHarness::UserHelperHarness(ServiceHarness& svc) : UserHelperHarness(svc, Options{}) {}

UserHelperHarness::UserHelperHarness(ServiceHarness& svc, Options o) : svc_(svc), opt_(std::move(o)) {
    if (opt_.consoleOwner) svc_.setConsoleOwner(opt_.uid);
    // The folders are handed to the user before the process starts, since it runs under that uid
    // and not as the test.
    ownedFolder(home(), opt_.uid, 0755);
    ownedFolder(tmpDir(), opt_.uid, 0700);
    if (opt_.bundled) {
        fs::create_directories(bundleDir());
        writeReadableBootstrapFiles(bundleDir(), *opt_.bundled);
    }
}

UserHelperHarness::~UserHelperHarness() {
    // running() first collects a child that has already ended, so the signal goes only to one
    // still alive.
    if (running()) stop(SIGKILL);
}

std::string UserHelperHarness::home() const { return svc_.path("/Users/u" + std::to_string(opt_.uid)); }
std::string UserHelperHarness::stateDir() const { return home() + "/Library/Application Support/Velor"; }
std::string UserHelperHarness::tmpDir() const { return svc_.workDir() + "/tmp-" + std::to_string(opt_.uid); }
std::string UserHelperHarness::enginePath() const { return opt_.engine.empty() ? svc_.enginePath() : opt_.engine; }
// Follows the engine in use, so without an engine of its own the helper's bundled files land in
// the folder of the service's engine.
std::string UserHelperHarness::bundleDir() const { return fs::path(enginePath()).parent_path().string(); }

// Does nothing when the helper already runs. Each new attempt raises starts_, which gives it an
// output file of its own. If the wait times out, the process is left running until stop() or the
// destructor ends it.
bool UserHelperHarness::start() {
    if (running()) return true;
    exit_.reset();
    ++starts_;
    std::vector<std::string> argv{binDir() + "/" + opt_.binary, "-defaults", svc_.defaultsPath(), "-engine",
                                  enginePath()};
    argv.insert(argv.end(), opt_.args.begin(), opt_.args.end());
    auto env = svc_.environment();
    env.push_back("TMPDIR=" + tmpDir());
    env.insert(env.end(), opt_.environment.begin(), opt_.environment.end());
    const std::string out = svc_.workDir() + "/helper-" + std::to_string(opt_.uid) + "-" + std::to_string(starts_) + ".txt";
    pid_ = spawnProcess(argv, env, out, out, opt_.uid, {.exe = opt_.executable, .ownNetwork = opt_.ownNetwork});
    if (pid_ <= 0) return false;
    // Ready when this process (not another helper of the same home) answers on the socket.
    return within(opt_.startLimit, [&] {
        // An early exit also ends the wait, so a helper that fails at once does not use up the
        // whole limit. The running() after the wait then turns that case into false.
        if (!running()) return true;
        // The pid is compared first, so the status request is not sent while another process holds
        // the socket.
        return listenerOf(socketPath()) == pid_ && request("GET", "/status", "", {}, std::chrono::seconds(5)).status == 200;
    }) && running();
}

// If the helper has already ended, no signal is sent and the recorded status is returned, or -1
// when there is none.
int UserHelperHarness::stop(int sig) {
    if (!running()) return exit_.value_or(-1);
    exit_ = stopProcess(pid_, sig);
    // Cleared so that a later call cannot signal an unrelated process that was given the same pid.
    pid_ = -1;
    return *exit_;
}

// This is more than a query: WNOHANG avoids blocking, but a child that has ended is collected
// here. That can be done only once, so the status is saved in exit_, with -1 for a death by
// signal.
bool UserHelperHarness::running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        exit_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

std::string UserHelperHarness::output() const {
    std::string out;
    // Goes through the attempts in order, including those whose spawn failed, since starts_ is
    // raised before spawning.
    for (int i = 1; i <= starts_; ++i)
        out += "== start " + std::to_string(i) + "\n" +
               readFile(svc_.workDir() + "/helper-" + std::to_string(opt_.uid) + "-" + std::to_string(i) + ".txt");
    return out;
}

namespace {

std::string requestBytes(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    // With HTTP/1.0 a connection is not kept open by default, so its end can mark the end of the
    // reply.
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: velor\r\n";
    bool typed = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        typed = typed || lower(k) == "content-type";
    }
    // JSON is assumed unless the caller named a type, in whatever case. Content-Length is sent
    // even for an empty body, as 0.
    if (!typed) req += "Content-Type: application/json\r\n";
    return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

HelperReply UserHelperHarness::request(const std::string& method, const std::string& target, const std::string& body,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::chrono::milliseconds limit) {
    return parseReply(exchangeAs(opt_.uid, socketPath(), requestBytes(method, target, body, headers), false, limit));
}

HelperReply UserHelperHarness::requestAs(uid_t uid, const std::string& method, const std::string& target,
                                         const std::string& body) {
    return parseReply(exchangeAs(uid, socketPath(), requestBytes(method, target, body, {})));
}

nlohmann::ordered_json UserHelperHarness::status() {
    HelperReply r = get("/status");
    // A status other than 200 gives the same discarded value as a body that is not JSON, so
    // callers have a single case to test for.
    return r.status == 200 ? r.json() : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

nlohmann::ordered_json UserHelperHarness::accountStatus() {
    HelperReply r = get("/account/status");
    return r.status == 200 ? r.json() : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

ProcessResult UserHelperHarness::keychain(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{binDir() + "/macsim", "--root", svc_.root(), "keychain", std::to_string(opt_.uid)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Shared by the harnesses of this process, so two calls do not write to the same files even in
    // one work folder.
    static int serial = 0;
    const std::string tag = svc_.workDir() + "/keychain-" + std::to_string(++serial);
    ProcessResult r;
    pid_t child = spawnProcess(argv, svc_.environment(), tag + ".out", tag + ".err");
    if (child <= 0) return r;
    auto exited = waitExit(child, std::chrono::seconds(20));
    // A tool still running after 20 seconds is killed, so it cannot hang the test. What it wrote
    // until then is still read.
    r.status = exited ? *exited : stopProcess(child, SIGKILL);
    r.out = readFile(tag + ".out");
    r.err = readFile(tag + ".err");
    return r;
}

std::vector<std::string> UserHelperHarness::journalLines(const std::string& prefix) const {
    return journalFileLines(logDir(), prefix);
}

bool UserHelperHarness::journalHas(const std::vector<std::string>& parts, const std::string& prefix) const {
    return journalFolderHas(logDir(), prefix, parts);
}

bool UserHelperHarness::journalShows(const std::vector<std::string>& parts, const std::string& prefix) const {
    // Polls because the helper writes its journal in its own time, so a line may appear only after
    // the reply that caused it.
    return within(std::chrono::seconds(10), [&] { return journalHas(parts, prefix); });
}

std::string UserHelperHarness::journals() const {
    std::string out;
    for (const auto& dir : {logDir(), svc_.logDir()}) {
        std::error_code ec;
        // With ec given, a folder that cannot be opened yields an empty range, so it adds nothing
        // instead of throwing.
        for (const auto& e : fs::directory_iterator(dir, ec))
            out += "== " + e.path().string() + "\n" + readFile(e.path().string());
    }
    return out;
}

}  // namespace velor::test
