// The simulated Mac: one model of its network and services, kept in
// <root>/.macsim/state.json. Every simulated tool answers from it and changes
// it, and tests set it up and read it back to see what the system did.
//
// Readers load the file without a lock: every write replaces it whole through
// a temporary sibling and a rename, so a reader sees one complete version.
// Writers go through modifyState, which holds an exclusive flock on
// <root>/.macsim/state.lock from load to rename, so concurrent tool runs never
// lose each other's changes.
//
// Where the real system derives one thing from another, the model keeps only
// the source: the console user is the owner of <root>/dev/console (tests chown
// it), the "Setup:" keys of the dynamic store come from the services' manual
// DNS servers, pf's enabled state and its references are kept side by side as
// pfctl reports them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "sim/connections.h"

namespace velor::sim {

struct OSVersion {
    std::string ProductName = "macOS";
    std::string ProductVersion = "14.5";
    std::string BuildVersion = "23F79";
};

struct User {
    uid_t Uid = 0;
    std::string Name;
    std::string Home;  // as the Mac sees it, e.g. "/Users/u501"
};

// A network service in service order (the order of State::Services).
struct NetworkService {
    std::string Id;            // e.g. "8B1F0A39-2C6E-4B9A-9C67-3D1E5F0A1B2C"
    std::string Name;          // "Wi-Fi"
    std::string HardwarePort;  // "Wi-Fi"
    std::string Device;        // "en0"; empty for a service without a device
    bool Enabled = true;
    std::vector<std::string> DNSServers;  // set by hand on the service (networksetup -setdnsservers)
};

struct IPv4Address {
    std::string Address;      // "192.168.1.10"
    std::string Netmask;      // "255.255.255.0"
    std::string Broadcast;    // optional
    std::string Destination;  // the far end of a point-to-point link, optional
};

// What the DHCP server handed out on an interface (ipconfig getpacket).
struct DHCPLease {
    std::string ServerIdentifier;
    std::string Router;
    std::vector<std::string> DomainNameServers;
};

struct Interface {
    std::string Name;                 // "en0", "utun243"
    std::vector<std::string> Flags;   // "UP", "RUNNING", "POINTOPOINT", "LOOPBACK", ...
    int MTU = 1500;
    std::string Ether;                // hardware address, optional
    std::vector<IPv4Address> IPv4;
    bool Active = true;               // "status: active" (media present)
    // The process that holds the kernel control of a tunnel interface (a
    // utun's owner); 0 when none.
    int OwnerPid = 0;
    std::optional<DHCPLease> Lease;

    bool hasFlag(const std::string& flag) const;
    void setFlag(const std::string& flag, bool on);
};

struct Route {
    std::string Destination;  // "default", "10.0.0.0/8", "203.0.113.7"
    std::string Gateway;      // "192.168.1.1", "link#4"
    std::string Interface;    // "en0"
    std::string Flags;        // "UGScg"
};

// A value of a dynamic-store dictionary: a string, or an array of strings.
struct StoreValue {
    bool IsArray = true;
    std::vector<std::string> Items;  // one item when not an array

    static StoreValue text(std::string s) { return {false, {std::move(s)}}; }
    static StoreValue array(std::vector<std::string> v) { return {true, std::move(v)}; }
    bool operator==(const StoreValue&) const = default;
};
using StoreDict = std::map<std::string, StoreValue>;  // "ServerAddresses" -> [...]

struct PFReference {
    std::string Token;  // the number pfctl -E printed
    int Pid = 0;        // the process that took it
};

struct PacketFilter {
    bool Enabled = false;
    std::vector<PFReference> References;
    uint64_t NextToken = 1000000001;  // the token the next enable reference gets
    // The main ruleset as `pfctl -sr` lists it, one rule a line.
    std::string MainRules;
    // Anchors by full name ("com.apple/000.Velor") with their loaded rules.
    std::map<std::string, std::string> Anchors;
    std::vector<std::string> SkipInterfaces;  // "set skip on": lo0
    uint64_t StateFlushes = 0;  // how often the state table was flushed
};

struct Process {
    int Pid = 0;
    uid_t Uid = 0;
    std::string Path;               // the executable, e.g. "/Applications/Other.app/Contents/MacOS/other"
    std::vector<std::string> Args;  // the command line, Args[0] the program name

    std::string name() const;     // the last part of Path
    std::string command() const;  // Args joined with blanks
};

struct LaunchdJob {
    std::string Label;
    std::string Program;
    std::vector<std::string> Arguments;
    std::string PlistPath;  // the property list it was loaded from, optional
    bool Loaded = false;
    int Pid = 0;            // 0 when not running
    int LastExitStatus = 0;
    // When that process started (clock ticks since boot), which tells it from a
    // later process that got the same id; 0 when unknown.
    uint64_t PidStart = 0;
};

// The administrator prompt, as the simulated user answers it.
struct AdminPrompt {
    std::string Answer = "cancel";  // "approve", "cancel" or "fail"
    std::string FailText;           // what a failing prompt reports
};

// A code signature, recorded by the digest of the signed file's content, so a
// copy of a signed file is signed and an edited one is not.
struct CodeSignature {
    std::string Digest;      // lowercase hex SHA-256 of the content
    std::string Identifier;  // e.g. "com.mossbanker.velor.helper"
    std::string Team;        // the signing team; empty for an ad-hoc signature
};

// Makes a tool answer with fixed output instead of from the model: the first
// override whose Tool equals the tool's fixed path and whose Args are a prefix
// of the call's arguments wins. For error paths the model cannot produce.
struct ToolOverride {
    std::string Tool;
    std::vector<std::string> Args;
    int Status = 1;
    std::string Out;
    std::string Err;
    // Answers this many matching calls and is then dropped; 0: every call.
    int Times = 0;
};

struct State {
    OSVersion OS;
    std::vector<User> Users;
    std::vector<NetworkService> Services;
    std::vector<Interface> Interfaces;
    std::vector<Route> Routes;
    std::map<std::string, StoreDict> DynamicStore;  // "State:/Network/Service/<id>/DNS" -> dictionary
    PacketFilter PF;
    std::vector<Process> Processes;
    std::vector<LaunchdJob> LaunchdJobs;
    std::vector<ToolOverride> ToolOverrides;
    std::vector<VPNConnection> Connections;  // network connection services (sim/connections.h)
    std::string ComputerName;                // empty: not set
    std::string HardwareUUID = "6A1F3C2E-94B7-4D18-A5E0-3B2C7D9F0E41";  // ioreg's IOPlatformUUID
    AdminPrompt Prompt;
    std::vector<CodeSignature> Signatures;

    const User* user(uid_t uid) const;
    const NetworkService* service(const std::string& idOrName) const;
    NetworkService* service(const std::string& idOrName);
    const Interface* interface(const std::string& name) const;
    Interface* interface(const std::string& name);
    const Process* process(int pid) const;
    const LaunchdJob* job(const std::string& label) const;
    LaunchdJob* job(const std::string& label);
    const ToolOverride* toolOverride(const std::string& tool, const std::vector<std::string>& args) const;
    const CodeSignature* signature(const std::string& digest) const;
};

// A Mac on a home Wi-Fi: en0 192.168.1.10/24 behind 192.168.1.1 (also its DHCP
// DNS server), root's user entry, pf disabled with the stock com.apple anchors.
State defaultState();

// The home folder a user without an entry gets: "/Users/u<uid>".
std::string defaultHome(uid_t uid);

// JSON form of the state (snake_case keys). fromJSON refuses a document that
// does not have the model's shape; unknown keys are ignored.
nlohmann::json toJSON(const State& s);
Result<State> fromJSON(const nlohmann::json& j);

// A fixed path of the simulated Mac as a path of this machine.
std::string rootPath(const std::string& root, const std::string& fixedPath);

// Files of the model under a root.
std::string stateDir(const std::string& root);   // <root>/.macsim
std::string statePath(const std::string& root);  // <root>/.macsim/state.json
std::string callLogPath(const std::string& root);  // <root>/.macsim/calls.jsonl

Result<State> loadState(const std::string& root);
// Replaces the whole state (under the lock).
Status saveState(const std::string& root, const State& s);
// Loads, lets change() edit, and saves, all under the exclusive lock. When
// change() fails nothing is written and its error is returned.
Status modifyState(const std::string& root, const std::function<Status(State&)>& change);

// One run of a simulated tool, as the call log keeps it (one JSON object a line).
struct ToolCall {
    std::string Tool;                  // fixed path, "/usr/bin/sw_vers"
    std::vector<std::string> Args;
    std::optional<std::string> Input;  // what the tool read from standard input, when it read it
    int Status = 0;
    uid_t Uid = 0;
};
Status appendCall(const std::string& root, const ToolCall& call);

// The processes open started, one JSON line each in <root>/.macsim/opened.jsonl
// (mode 0666: open runs as whatever user asks it, as the Mac's does for the
// console user).
struct OpenedProcess {
    Process Proc;
    // When it started (clock ticks since boot), which tells it from a later
    // process with the same id.
    uint64_t Start = 0;
    std::string BundleID;  // the application's identifier; empty when it has none
    bool live() const;     // that process still runs
};
std::string openedLogPath(const std::string& root);
Status appendOpened(const std::string& root, const OpenedProcess& p);
// The live ones, oldest first.
std::vector<OpenedProcess> openedProcesses(const std::string& root);
Result<std::vector<ToolCall>> readCalls(const std::string& root);

// The console user: the owner of <root>/dev/console.
Result<uid_t> consoleUser(const std::string& root);
Status setConsoleUser(const std::string& root, uid_t uid);

// Adds (or updates) a user's entry and creates the home folder under the root,
// owned by the user, mode 0755. An empty name gives "u<uid>", an empty home
// defaultHome(uid).
Status addUser(const std::string& root, uid_t uid, const std::string& name = "", const std::string& home = "");

}  // namespace velor::sim
