// Runs the system service as a real process inside a temporary simulated root
// and talks to its command socket as any user. Tests run as root: a connection
// "as uid N" is made by a forked child that takes that user id first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/paths.h"

namespace velor::test {

// What came back on one connection.
struct Exchange {
    bool connected = false;  // the connect succeeded
    bool replied = false;    // a reply line arrived before the service closed
    std::string raw;         // everything the service sent
    nlohmann::json reply;    // raw decoded, when replied
};

// One connection to a Unix socket as uid: sends bytes (then, with hangUp, shuts
// its sending side), and reads until the other end closes (or limit, stretched
// in a sanitized build, passes, when the child gives up).
Exchange exchangeAs(uid_t uid, const std::string& socketPath, const std::string& bytes, bool hangUp = false,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out, err;
};

// Every line of every plain file "<prefix>-*.log" of a journal folder, oldest file first.
std::vector<std::string> journalFileLines(const std::string& dir, const std::string& prefix);
// True when some such line holds every one of parts.
bool journalFolderHas(const std::string& dir, const std::string& prefix, const std::vector<std::string>& parts);

// Two lab channels, with credentials, as a -defaults file holds them.
std::string sampleChannelsJSON();

class ServiceHarness {
public:
    struct Options {
        std::string binary = "helper-test";  // or "helper" (shipped settings, lab switch off)
        std::string channelsJSON = sampleChannelsJSON();
        // A fixed path of the simulated Mac; -engine gets it as the path of this
        // machine it stands for, as path flags take every path.
        std::string engine = "/Library/PrivilegedHelperTools/Velor/netcore";
        bool start = true;
        // More NAME=value for the service and every helper run in its root
        // (e.g. NETCORE_TEST_RELAY=1 for the engines it starts).
        std::vector<std::string> environment = {};
        // The engine path is made a link to the build's netcore.
        bool linkEngine = false;
    };

    ServiceHarness();
    explicit ServiceHarness(Options o);
    ~ServiceHarness();  // stops a running service and removes the root
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // --- the simulated root ---
    const std::string& root() const { return root_; }
    std::string path(const std::string& fixedPath) const { return root_ + fixedPath; }
    std::string stateDir() const { return path("/Library/Application Support/Velor"); }
    std::string logDir() const { return stateDir() + "/logs"; }
    std::string socketPath() const { return path("/var/run/velor.sock"); }
    std::string defaultsPath() const { return base_.path() + "/channels.json"; }
    // The engine path as a path of this machine.
    std::string enginePath() const { return path(opt_.engine); }
    // A scratch folder beside the root (not inside it), removed with the harness.
    std::string workDir() const { return base_.path(); }
    // The console user is whoever owns <root>/dev/console; 0 is nobody logged in.
    void setConsoleOwner(uid_t uid);
    // The user signed out once before: a stored empty credential. A user
    // helper's first start stores one itself, which the service takes as a
    // sign-out and empties its channel list, lab channels included; tests
    // that run on the lab channels start from here.
    void storeSignedOut(uid_t uid);
    // Environment a helper process needs to run in this root.
    std::vector<std::string> environment() const;

    // --- the service process ---
    // Starts the service and waits until its socket answers; false when it
    // exited first (exitStatus() and stderrText() tell why).
    bool start(const std::vector<std::string>& extraArgs = {});
    // Sends sig and waits for the exit; the exit status (-1 when killed).
    int stop(int sig = SIGTERM);
    // Waits for the process to end by itself; its exit status.
    int waitExit();
    bool running();
    pid_t pid() const { return pid_; }
    std::optional<int> exitStatus() const { return exit_; }
    std::string stderrText() const;
    // The argument list start() uses.
    std::vector<std::string> serviceArgs() const;

    // --- the command socket ---
    Exchange send(uid_t uid, const std::string& bytes, bool hangUp = false);
    // Sends the command as one JSON line.
    Exchange command(uid_t uid, const nlohmann::json& cmd);
    Exchange commandOp(uid_t uid, const std::string& op) { return command(uid, nlohmann::json{{"op", op}, {"index", 0}}); }

    // --- journals ---
    // Every line of every plain file of prefix in the service's log directory.
    std::vector<std::string> journalLines(const std::string& prefix) const;
    // True when some line of prefix holds every one of parts.
    bool journalHas(const std::string& prefix, const std::vector<std::string>& parts) const;
    // The service writes some lines just after it starts answering: waits (up
    // to a bound) until such a line is there.
    bool journalShows(const std::string& prefix, const std::vector<std::string>& parts) const;
    bool stderrShows(const std::string& text) const;

    // --- other helper processes in the same root ---
    // ownNetwork: in a network namespace of its own (a user helper binds the
    // update endpoint's fixed port).
    ProcessResult runHelper(const std::vector<std::string>& args, uid_t uid = 0,
                            const std::string& binary = "helper-test", bool ownNetwork = false) const;

private:
    void layOut();

    Options opt_;
    TempDir base_;
    std::string root_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

}  // namespace velor::test
