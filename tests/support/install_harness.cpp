/*
 * Builds an installed service inside a simulated system root and drives it there. Files go to
 * their fixed paths below root, while signatures, prompt answers and launchd jobs live in the
 * simulated state, which modify changes and loadState reads. buildService or scriptedService
 * describes a program, installService lays it out and can load it through the simulated launchctl,
 * and servicePid and bootoutAll then look up or unload what runs. Tools are started by
 * runInstalledTool, which returns their status and output.
 */
#include "tests/support/install_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/sha256.h"
#include "sim/prompt.h"
#include "sim/state.h"
#include "sim/tools.h"
#include "tests/support/process.h"

namespace velor::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLabel = "com.mossbanker.velor";
constexpr const char* kInstallDir = "/Library/PrivilegedHelperTools/Velor";

// Applies change within sim::modifyState. A failure is recorded against the running test but does
// not stop the caller.
void modify(const std::string& root, const std::function<void(sim::State&)>& change) {
    Status st = sim::modifyState(root, [&](sim::State& s) -> Status {
        change(s);
        return {};
    });
    if (!st) ADD_FAILURE() << "simulated state: " << st.error().what();
}

// Works character by character, so the ampersands it produces are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string xml(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

std::string jobPlist(const std::vector<std::string>& args, const std::string& log) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "\t<key>Label</key>\n\t<string>" + std::string(kLabel) + "</string>\n"
                    "\t<key>ProgramArguments</key>\n\t<array>\n";
    for (const auto& a : args) s += "\t\t<string>" + xml(a) + "</string>\n";
    s += "\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
         "\t<key>StandardErrorPath</key>\n\t<string>" + xml(log) + "</string>\n"
         "\t<key>StandardOutPath</key>\n\t<string>" + xml(log) + "</string>\n</dict>\n</plist>\n";
    return s;
}

// The mode is set explicitly so that the result does not depend on that of the source. A failed
// copy throws.
void copyExecutable(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

}  // namespace

PromptBroker::PromptBroker(const std::string& root, const std::vector<std::string>& environment) {
    // The wait below takes the socket's existence as the sign of a listening broker, so one left
    // from an earlier run has to go first.
    const std::string sock = sim::promptSocketPath(root);
    ::unlink(sock.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
        // putenv keeps the pointer instead of copying; the strings outlive it because execl
        // follows in the same child.
        for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        std::string macsim = binDir() + "/macsim";
        ::execl(macsim.c_str(), macsim.c_str(), "--root", root.c_str(), "prompt-broker", nullptr);
        ::_exit(127);
    }
    // At most 1000 rounds of 5 ms, about 5 seconds. A broker that dies early is reaped here and
    // pid_ set to -1, so the destructor does not signal a process that is no longer ours.
    for (int i = 0; i < 1000 && !listening_; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        listening_ = fs::exists(sock);
        if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PromptBroker::~PromptBroker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

void answerPrompt(const std::string& root, const std::string& answer, const std::string& failText) {
    modify(root, [&](sim::State& s) { s.Prompt = {answer, failText}; });
}

void signFile(const std::string& root, const std::string& path, const std::string& team,
              const std::string& identifier) {
    // The signature is tied to the file's content, not its path, so a file has to be signed after
    // its last change. Copies with the same bytes share it.
    std::string digest = digestOf(path);
    ASSERT_FALSE(digest.empty()) << "cannot read " << path;
    modify(root, [&](sim::State& s) { s.Signatures.push_back({digest, identifier, team}); });
}

ProcessResult runInstalledTool(const std::string& root, const std::string& fixedPath, const std::vector<std::string>& args,
                               uid_t uid) {
    // The directory goes away with this object, so the output is read into the result before
    // returning.
    TempDir out;
    std::vector<std::string> argv{fixedPath};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers refer to the strings in argv, which must not change from here on. Building
    // everything before the fork spares the child any allocation between fork and execve.
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // The tool sees its fixed path as argv[0] while the file run is the one under root: with root
    // /tmp/r, /bin/launchctl starts /tmp/r/bin/launchctl. Its environment is just these two
    // variables.
    std::string env = "VELOR_SIM_ROOT=" + root, path = "PATH=/usr/bin:/bin", host = root + fixedPath;
    char* envp[] = {env.data(), path.data(), nullptr};
    const std::string o = out / "out", e = out / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the change of user, since uid may have no right to create files in the
        // caller's temporary directory.
        int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126, 125 and 127 tell apart failed output files, a failed change of user and a failed
        // exec.
        if (fo < 0 || fe < 0) ::_exit(126);
        if (uid != 0 && !becomeUser(uid, uid)) ::_exit(125);
        ::dup2(fo, 1);
        ::dup2(fe, 2);
        ::execve(host.c_str(), a.data(), envp);
        ::_exit(127);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ProcessResult r;
    // A tool ended by a signal has no exit code and gives -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(out / "out");
    r.err = readFile(out / "err");
    return r;
}

Bundle layOutBundle(const std::string& dir, const std::string& root, const std::string& channelsJSON,
                    const std::string& team) {
    Bundle b;
    b.resources = dir + "/Velor.app/Contents/Resources";
    fs::create_directories(b.resources);
    // Opened up so that a process under another user id can reach the bundle inside.
    fs::permissions(dir, fs::perms(0755));
    b.helper = b.resources + "/helper";
    b.netcore = b.resources + "/netcore";
    b.channels = b.resources + "/channels.json";
    // Hard links: the bundle's helper is the running file, without a copy.
    for (const auto& [from, to] : {std::pair{binDir() + "/helper-test", b.helper}, {binDir() + "/netcore", b.netcore}}) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        // A hard link cannot cross file systems, so a copy takes its place there.
        if (ec) fs::copy_file(from, to);
    }
    writeFile(b.channels, channelsJSON);
    for (const auto& d : {dir + "/Velor.app", dir + "/Velor.app/Contents", b.resources}) ::chmod(d.c_str(), 0755);
    ::chmod(b.channels.c_str(), 0644);
    // Signed only now that the files are in place, because signFile reads their content.
    signFile(root, b.helper, team, "com.mossbanker.velor.helper");
    signFile(root, b.netcore, team, "com.mossbanker.velor.netcore");
    return b;
}

void installService(const std::string& root, const InstalledService& s) {
    const std::string dir = root + kInstallDir;
    fs::create_directories(dir);
    // What was there may be a link to the build's own files (a service
    // harness's engine): it is replaced, never written through.
    for (const char* f : {"/helper", "/channels.json", "/netcore"}) fs::remove(dir + f);
    copyExecutable(s.program, dir + "/helper");
    writeFile(dir + "/channels.json", s.channelsJSON);
    ::chmod((dir + "/channels.json").c_str(), 0600);
    // A placeholder engine that exits at once with success.
    writeFile(dir + "/netcore", "#!/bin/sh\nexit 0\n");
    ::chmod((dir + "/netcore").c_str(), 0755);
    // The job names the program by its full path under root, followed by the caller's arguments in
    // order.
    std::vector<std::string> args{dir + "/helper"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    const std::string plist = root + "/Library/LaunchDaemons/" + kLabel + ".plist";
    writeFile(plist, jobPlist(args, root + "/Library/Logs/Velor/helper.log"));
    ::chmod(plist.c_str(), 0644);
    fs::create_directories(root + "/Library/Logs/Velor");
    // Without load the files are all in place but launchd knows no job, so servicePid finds
    // nothing from this call.
    if (!s.load) return;
    ProcessResult r = runInstalledTool(root, "/bin/launchctl", {"bootstrap", "system", plist});
    ASSERT_EQ(r.status, 0) << r.err;
}

InstalledService buildService(const std::string& root) {
    InstalledService s;
    s.program = binDir() + "/helper-test";
    const std::string dir = root + kInstallDir;
    // These paths are the very files installService writes, so the two must change together.
    s.args = {"-daemon", "-defaults", dir + "/channels.json", "-engine", dir + "/netcore"};
    return s;
}

InstalledService scriptedService(const std::string& root, const std::string& reply) {
    InstalledService s;
    s.program = binDir() + "/scriptedpeer";
    // Kept beside the install directory, not in it; the program gets the path as its second
    // argument, after the socket.
    const std::string replyFile = root + "/Library/PrivilegedHelperTools/peer-reply.json";
    writeFile(replyFile, reply + "\n");
    s.args = {root + "/var/run/velor.sock", replyFile};
    return s;
}

int servicePid(const std::string& root) {
    auto state = sim::loadState(root);
    if (!state) return 0;
    const sim::LaunchdJob* j = state->job(kLabel);
    // A process id can be reused after the service dies, so the recorded start must match too.
    // Otherwise the answer is 0, as for a job that is absent or not loaded.
    if (!j || !j->Loaded || j->Pid <= 0 || sim::processStart(j->Pid) != j->PidStart) return 0;
    return j->Pid;
}

void bootoutAll(const std::string& root) {
    auto state = sim::loadState(root);
    if (!state) return;
    // Goes through the state as loaded, so jobs removed meanwhile do not disturb the loop. Results
    // are ignored, so one job that fails to unload does not keep the rest loaded.
    for (const auto& j : state->LaunchdJobs) runInstalledTool(root, "/bin/launchctl", {"bootout", "system/" + j.Label});
}

std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields no entries instead of an exception.
    // rfind at position 0 tests only the start of the name: "helper" matches "helper.log" but not
    // "old-helper". The order is unspecified.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

std::string digestOf(const std::string& path) {
    auto d = fileSHA256Hex(path);
    // Empty stands for a file that could not be hashed, which signFile turns into a test failure.
    return d ? *d : "";
}

}  // namespace velor::test
