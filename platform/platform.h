// The one seam between this system and the operating system it manages.
//
// helper and the application run the system's tools by absolute path and
// parse their text, read peer credentials of Unix sockets, the owner of
// /dev/console and users' home folders, and keep their files under fixed
// absolute paths. All of that goes through here. On a Mac the root is "/" and
// the tools are the system's own (mac/); on other machines the stand-in
// (standin/) takes its root from VELOR_SIM_ROOT and the tools are the
// simulated ones that `macsim install-root` lays out under that root. Each
// executable links one of the two; what both share is built with the seam.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velor::platform {

// Where a fixed absolute path of the system lives on this machine
// ("/var/run/velor.sock" -> "<root>/var/run/velor.sock"). Paths that are not
// absolute come back unchanged. Pass only the system's own paths here: a path
// that hostPath, homeDir or root already produced is a path of this machine
// and must not go through again.
std::string hostPath(std::string_view fixedPath);

// The root every fixed path resolves under ("/" on a Mac). The stand-in reads
// VELOR_SIM_ROOT once, on first use; unset or empty means "/", a relative
// setting is taken from the working directory at that moment, trailing slashes
// are dropped.
const std::string& root();

// The two steps of root() and hostPath() without the process setting, so they
// can be checked on their own.
std::string rootFromSetting(const char* setting);
std::string underRoot(std::string_view root, std::string_view fixedPath);

// The system's own form of a path of this machine, as the system's tools show
// it ("<root>/Applications/x" -> "/Applications/x"): the root taken off the
// front of a path that lies under it; any other path comes back unchanged.
std::string fixedPathOf(std::string_view hostPath);
std::string outOfRoot(std::string_view root, std::string_view hostPath);

// The executable this process runs, as a path of this machine, from the
// system's own record of it (here the kernel's /proc/self/exe), never from the
// start path the process was given. An error when there is no such record or
// the file now at that path is not the one running (replaced or removed since).
Result<std::string> executablePath();

struct ToolRun {
    std::string path{};                // the tool's fixed absolute path, e.g. "/usr/sbin/scutil"
    std::vector<std::string> args{};   // arguments after the program name
    std::optional<std::string> input{};  // standard input; closed at once when absent
    std::chrono::milliseconds limit{std::chrono::seconds(10)};  // the run is killed past this
    bool mergeErr = false;           // standard error into `out`, interleaved as written
    // Past the limit, the group is killed and its output read for at most
    // kOutputGrace more; the run then comes back with timedOut set and what
    // was read, instead of the timeout error.
    bool keepOutputPastLimit = false;
};

inline constexpr std::chrono::milliseconds kOutputGrace{1000};

struct ToolOutput {
    int status = -1;       // exit status; -1 when ended by a signal
    int signal = 0;        // the signal that ended it, else 0
    std::string out;       // standard output (and standard error with mergeErr)
    std::string err;       // standard error
    bool timedOut = false; // ran past the limit (keepOutputPastLimit) and was killed
};

// Runs a tool and waits for it. The path must be absolute; it is resolved
// through hostPath and executed directly (no search path, no shell), with
// the tool's fixed path as its program name, this process's environment,
// default signal dispositions, an empty signal mask and no descriptors but
// its standard input, output and error.
//
// The tool runs in a process group of its own. The run is over when the tool
// has exited and its output is closed; past the limit (measured on
// velor::steadyNow()) the whole group is killed and the tool reaped.
//
// An error when it cannot be started ("fork/exec <path>: <reason>") or ran
// past its limit ("<path>: i/o timeout"). A non-zero exit is not an error
// here: callers judge the status and the output themselves. Safe to call from
// several threads at once.
Result<ToolOutput> runTool(const ToolRun& run);

// A long-lived child of this process (the engine, the DNS watcher): the
// executable as it lies on this machine (no search path, no shell), its
// arguments after the program name, and the descriptors that become its
// standard input, output and error (-1: /dev/null). It gets no other
// descriptor of ours, default signal dispositions and an empty signal mask.
struct ChildLaunch {
    std::string path{};
    std::vector<std::string> args{};
    int in = -1, out = -1, err = -1;
};

// Starts the child in a process group of its own (whose id is its process id,
// so the whole group can be signalled) and ties it to this process: it never
// outlives it. On a Mac launchd ends a job's processes with the job; the
// stand-in has the child ask, before it executes the program, to be killed when
// this process dies, and forks from one thread that lives as long as the
// process (the request follows the thread that forked). Returns once the
// program runs; "fork/exec <path>: <reason>" when it cannot.
Result<pid_t> launchChild(const ChildLaunch& child);

// Why peerUID knows no user; shown to the user as they stand.
// The descriptor is not a Unix-domain socket (or no socket at all).
inline constexpr const char* kNoSocketUser = "нет сведений о пользователе сокета";
// The peer-credential call failed or named no process (nobody connected).
inline constexpr const char* kSocketUserUnconfirmed = "пользователь сокета не подтверждён";

// The user id of the process at the other end of a connected Unix socket
// (the effective user id it had when it connected).
Result<uid_t> peerUID(int fd);

// A fixed loopback port is a name any local user may take first, so before a
// secret goes to one the system asks who is at the other end. Both questions
// are answered from the system's own socket tables of this process's network.
//
// Who holds a TCP socket: the user it was opened as and, when the system
// shows this process which, a process that holds it (a process of another
// user may stay hidden from one that is not root).
struct SocketOwner {
    uid_t uid = 0;
    std::optional<pid_t> pid{};
};

// The listeners that would take a connection to TCP 127.0.0.1:port, each with
// its owner: those bound to that address, or when there are none, those bound
// to the wildcard address (IPv4, or IPv6 that takes IPv4 as well), whether
// bound to an interface or not. Empty when nothing listens there; an error
// when the tables cannot be read.
Result<std::vector<SocketOwner>> loopbackListeners(uint16_t port);
// The same for each of ports, in their order, from one reading of the tables.
Result<std::vector<std::vector<SocketOwner>>> loopbackListeners(const std::vector<uint16_t>& ports);

// Why loopbackPeerUID knows no user.
inline constexpr const char* kNotLoopbackConnection = "not a loopback connection";

// The user of the socket at the other end of fd, a connected TCP socket on the
// loopback: for a connection this process made, the user of the listener that
// took it, even before its program has accepted it (also while the system
// holds it back from the listener's queue, until data comes or for any other
// reason); for one this process accepted, the user of the program that
// connected. kNotLoopbackConnection for any other descriptor. An error, never
// a user, when the tables cannot be read or do not tie the other end to one
// user: no such socket, one already closed, or a connection not yet accepted
// whose listeners belong to several users or are gone.
Result<uid_t> loopbackPeerUID(int fd);

// The user who owns the console (the owner of /dev/console under the root);
// 0 when nobody is logged in. An error when the file cannot be examined.
Result<uid_t> consoleOwner();

// A user's home folder, as a path of this machine (already under the root).
// The stand-in looks the user up in the simulated system's user table
// (<root>/.macsim/state.json, "users"); a user without an entry there gets
// "/Users/u<uid>" under the root, the folder `macsim user add <uid>` creates.
// Several users thus live side by side in one root without entries in this
// machine's own user database.
Result<std::string> homeDir(uid_t uid);

// A generic password of the login keychain of the user this process runs as.
// status is the Security framework's: 0 with the item's data, -25300 when there
// is no such item, another value for any other failure. The stand-in reads the
// store `macsim keychain` keeps for this process's effective user.
struct KeychainItem {
    int status = 0;
    std::string data;
};
inline constexpr int kKeychainItemNotFound = -25300;
KeychainItem readGenericPassword(const std::string& service, const std::string& account);

}  // namespace velor::platform
