/*
 * Keeps the simulated system in one JSON file that is read whole, changed in memory and written
 * back whole. toJSON and fromJSON must agree on member names, or a field is lost on the next round
 * trip. Writers take a lock file, and the new state replaces the old by rename, so loadState needs
 * no lock and sees either the old or the new file, never a half-written one. modifyState holds the
 * lock from load to write. The call log and the journal of opened applications are separate files
 * of JSON lines that are only appended to, without the lock.
 */
#include "sim/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "sim/json_members.h"
#include "sim/tools.h"

namespace velor::sim {

using nlohmann::json;
using members::opt;
using members::optList;

namespace {

// IsArray decides the shape, not the number of items: an array of one stays an array, and a text
// without items becomes an empty string. storeValueFrom relies on this to restore the same kind.
json storeValueJSON(const StoreValue& v) {
    if (v.IsArray) return v.Items;
    return v.Items.empty() ? std::string() : v.Items.front();
}

// Numbers, objects and arrays with other than strings throw a json exception, which fromJSON turns
// into an error result.
StoreValue storeValueFrom(const json& j) {
    if (j.is_string()) return StoreValue::text(j.get<std::string>());
    if (j.is_array()) return StoreValue::array(j.get<std::vector<std::string>>());
    throw json::type_error::create(302, "a dynamic-store value must be a string or an array of strings", &j);
}

Error fileError(const std::string& op, const std::string& path) { return lastSysError(op, path); }

// write may take only part of the data, so the loop goes on from where it stopped. After an error
// the part already written stays in the file; writeState copes by discarding its temporary file.
Status writeAll(int fd, const std::string& data, const std::string& path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileError("write", path);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The descriptor
// is closed on each way out after a successful open.
Result<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fileError("open", path);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may change errno.
            Error e = fileError("read", path);
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Holds the exclusive writer lock of a root's state for its lifetime.
class StateLock {
public:
    // The lock sits on a file of its own because state.json is replaced at each write: a lock on
    // it would stay with the old file while the next writer locked the new one. The call blocks
    // until the lock is free.
    static Result<StateLock> take(const std::string& root) {
        std::string path = stateDir(root) + "/state.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return fileError("open", path);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            Error e = fileError("flock", path);
            ::close(fd);
            return e;
        }
        return StateLock(fd);
    }
    // The source is left with -1, so its destructor does not close the descriptor and drop the
    // lock while the new object relies on it.
    StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Declaring the moves also rules out copies, whose destructors would close the same descriptor
    // twice.
    StateLock& operator=(StateLock&&) = delete;
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    }

private:
    explicit StateLock(int fd) : fd_(fd) {}
    int fd_;
};

// Writes the state through a temporary sibling and a rename; the caller holds the lock.
Status writeState(const std::string& root, const State& s) {
    std::string dir = stateDir(root);
    // In the same folder as the target, since rename replaces atomically only within one file
    // system.
    std::string tmpl = dir + "/.state.json.XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fileError("create", dir);
    Status st = writeAll(fd, toJSON(s).dump(2) + "\n", tmpl);
    // mkostemp creates the file with mode 0600; without this, tools that run as other users could
    // not read the state.
    if (st && ::fchmod(fd, 0644) != 0) st = fileError("chmod", tmpl);
    // Closed even after an earlier failure, but its own error counts only if there was none
    // before, so the first cause is the one reported.
    if (::close(fd) != 0 && st) st = fileError("close", tmpl);
    if (st && ::rename(tmpl.c_str(), statePath(root).c_str()) != 0) st = fileError("rename", tmpl);
    // After a failure only the temporary file goes; the previous state.json is untouched.
    if (!st) ::unlink(tmpl.c_str());
    return st;
}

}  // namespace

bool Interface::hasFlag(const std::string& flag) const {
    return std::find(Flags.begin(), Flags.end(), flag) != Flags.end();
}

// Setting a flag twice adds it once, and clearing an absent one does nothing. New flags go to the
// end, so the order of the others is kept.
void Interface::setFlag(const std::string& flag, bool on) {
    auto it = std::find(Flags.begin(), Flags.end(), flag);
    if (on && it == Flags.end()) Flags.push_back(flag);
    if (!on && it != Flags.end()) Flags.erase(it);
}

// "/sbin/launchd" gives "launchd"; a path without a slash is returned whole.
std::string Process::name() const {
    auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Joins with single spaces and without quoting, so {"a b"} and {"a", "b"} give the same text. It
// is fit for display, not for splitting again.
std::string Process::command() const {
    std::string out;
    for (const auto& a : Args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The system may give an ended process's pid to a new one, so the start time must match too. A
// recorded start of 0 means unknown and never counts as live.
bool OpenedProcess::live() const { return Start != 0 && processStart(Proc.Pid) == Start; }

// Like the lookups below, returns the first match or null. The pointer leads into the state's own
// vector, so adding or removing elements may invalidate it.
const User* State::user(uid_t uid) const {
    for (const auto& u : Users)
        if (u.Uid == uid) return &u;
    return nullptr;
}

// Id and name are tested together for each service in turn, so an earlier service with this name
// wins over a later one with this id.
const NetworkService* State::service(const std::string& idOrName) const {
    for (const auto& s : Services)
        if (s.Id == idOrName || s.Name == idOrName) return &s;
    return nullptr;
}

// Reuses the const search; casting const away is sound because the state it is called on is not
// const.
NetworkService* State::service(const std::string& idOrName) {
    return const_cast<NetworkService*>(std::as_const(*this).service(idOrName));
}

const Interface* State::interface(const std::string& name) const {
    for (const auto& i : Interfaces)
        if (i.Name == name) return &i;
    return nullptr;
}

Interface* State::interface(const std::string& name) {
    return const_cast<Interface*>(std::as_const(*this).interface(name));
}

const Process* State::process(int pid) const {
    for (const auto& p : Processes)
        if (p.Pid == pid) return &p;
    return nullptr;
}

const LaunchdJob* State::job(const std::string& label) const {
    for (const auto& j : LaunchdJobs)
        if (j.Label == label) return &j;
    return nullptr;
}

LaunchdJob* State::job(const std::string& label) {
    return const_cast<LaunchdJob*>(std::as_const(*this).job(label));
}

// An override's arguments are a prefix: {"-a"} matches "-a -b", and an empty list matches any call
// of the tool. The first match wins, so a narrow override has to stand before a broad one. The
// size test keeps std::equal from reading past args.
const ToolOverride* State::toolOverride(const std::string& tool, const std::vector<std::string>& args) const {
    for (const auto& o : ToolOverrides) {
        if (o.Tool != tool || o.Args.size() > args.size()) continue;
        if (std::equal(o.Args.begin(), o.Args.end(), args.begin())) return &o;
    }
    return nullptr;
}

// Digests are compared as plain text, so the case of hex letters matters.
const CodeSignature* State::signature(const std::string& digest) const {
    for (const auto& c : Signatures)
        if (c.Digest == digest) return &c;
    return nullptr;
}

// For uid 501 this gives "/Users/u501", in line with the name "u501" that addUser picks.
std::string defaultHome(uid_t uid) { return "/Users/u" + std::to_string(uid); }

State defaultState() {
    State s;
    s.Users.push_back({0, "root", "/var/root"});

    // Fixed ids, so two fresh states are alike and can be compared.
    const std::string wifi = "8B1F0A39-2C6E-4B9A-9C67-3D1E5F0A1B2C";
    const std::string bridge = "2D4E6F80-91A2-4B3C-8D5E-6F708192A3B4";
    s.Services.push_back({wifi, "Wi-Fi", "Wi-Fi", "en0", true, {}});
    s.Services.push_back({bridge, "Thunderbolt Bridge", "Thunderbolt Bridge", "bridge0", true, {}});

    Interface lo;
    lo.Name = "lo0";
    lo.Flags = {"UP", "LOOPBACK", "RUNNING", "MULTICAST"};
    lo.MTU = 16384;
    lo.IPv4 = {{"127.0.0.1", "255.0.0.0", "", ""}};
    s.Interfaces.push_back(lo);

    Interface en0;
    en0.Name = "en0";
    en0.Flags = {"UP", "BROADCAST", "SMART", "RUNNING", "SIMPLEX", "MULTICAST"};
    en0.Ether = "a4:83:e7:1c:2d:3e";
    en0.IPv4 = {{"192.168.1.10", "255.255.255.0", "192.168.1.255", ""}};
    // The lease names the same router and DNS server as the store entries below.
    en0.Lease = DHCPLease{"192.168.1.1", "192.168.1.1", {"192.168.1.1"}};
    s.Interfaces.push_back(en0);

    Interface br;
    br.Name = "bridge0";
    br.Flags = {"UP", "BROADCAST", "SMART", "RUNNING", "SIMPLEX", "MULTICAST"};
    br.Ether = "36:0f:1a:2b:3c:40";
    // The bridge is up but inactive and has no address, so only Wi-Fi gets entries in the dynamic
    // store.
    br.Active = false;
    s.Interfaces.push_back(br);

    s.Routes = {
        {"default", "192.168.1.1", "en0", "UGScg"},
        {"127.0.0.0/8", "127.0.0.1", "lo0", "UCS"},
        {"192.168.1.0/24", "link#6", "en0", "UCS"},
        {"192.168.1.1", "link#6", "en0", "UHLWIir"},
    };

    // Names the primary interface and service; the service id must be one that has its own State
    // entries, as Wi-Fi has below.
    s.DynamicStore["State:/Network/Global/IPv4"] = {
        {"PrimaryInterface", StoreValue::text("en0")},
        {"PrimaryService", StoreValue::text(wifi)},
        {"Router", StoreValue::text("192.168.1.1")},
    };
    // Addresses and SubnetMasks are parallel lists: the first mask belongs to the first address.
    s.DynamicStore["State:/Network/Service/" + wifi + "/IPv4"] = {
        {"Addresses", StoreValue::array({"192.168.1.10"})},
        {"InterfaceName", StoreValue::text("en0")},
        {"Router", StoreValue::text("192.168.1.1")},
        {"SubnetMasks", StoreValue::array({"255.255.255.0"})},
    };
    s.DynamicStore["State:/Network/Service/" + wifi + "/DNS"] = {
        {"ServerAddresses", StoreValue::array({"192.168.1.1"})},
    };

    // The main rules only call the anchors under com.apple, and the two anchors listed start out
    // with no rules of their own.
    s.PF.MainRules = "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n";
    s.PF.Anchors = {{"com.apple/200.AirDrop", ""}, {"com.apple/250.ApplicationFirewall", ""}};

    s.Processes.push_back({1, 0, "/sbin/launchd", {"/sbin/launchd"}});
    return s;
}

// Writes out members that still have their default value too, so the file shows the full state; an
// interface's lease is the exception. A new field needs a line here and one in fromJSON under the
// same name.
json toJSON(const State& s) {
    json j = json::object();
    j["os"] = {{"product_name", s.OS.ProductName},
               {"product_version", s.OS.ProductVersion},
               {"build_version", s.OS.BuildVersion}};

    j["users"] = json::array();
    for (const auto& u : s.Users) j["users"].push_back({{"uid", u.Uid}, {"name", u.Name}, {"home", u.Home}});

    j["services"] = json::array();
    for (const auto& v : s.Services)
        j["services"].push_back({{"id", v.Id},
                                 {"name", v.Name},
                                 {"hardware_port", v.HardwarePort},
                                 {"device", v.Device},
                                 {"enabled", v.Enabled},
                                 {"dns_servers", v.DNSServers}});

    j["interfaces"] = json::array();
    for (const auto& i : s.Interfaces) {
        json ji = {{"name", i.Name}, {"flags", i.Flags}, {"mtu", i.MTU}, {"ether", i.Ether},
                   {"active", i.Active}, {"owner_pid", i.OwnerPid}};
        ji["ipv4"] = json::array();
        for (const auto& a : i.IPv4)
            ji["ipv4"].push_back({{"address", a.Address},
                                  {"netmask", a.Netmask},
                                  {"broadcast", a.Broadcast},
                                  {"destination", a.Destination}});
        // Left out when there is none, which fromJSON reads back as no lease, unlike a lease with
        // empty fields.
        if (i.Lease)
            ji["lease"] = {{"server_identifier", i.Lease->ServerIdentifier},
                           {"router", i.Lease->Router},
                           {"domain_name_servers", i.Lease->DomainNameServers}};
        j["interfaces"].push_back(std::move(ji));
    }

    j["routes"] = json::array();
    for (const auto& r : s.Routes)
        j["routes"].push_back(
            {{"destination", r.Destination}, {"gateway", r.Gateway}, {"interface", r.Interface}, {"flags", r.Flags}});

    j["dynamic_store"] = json::object();
    // Two levels: each store key holds a dictionary, and each of its values is a string or an
    // array of strings.
    for (const auto& [key, dict] : s.DynamicStore) {
        json jd = json::object();
        for (const auto& [k, v] : dict) jd[k] = storeValueJSON(v);
        j["dynamic_store"][key] = std::move(jd);
    }

    json pf = {{"enabled", s.PF.Enabled},
               {"next_token", s.PF.NextToken},
               {"main_rules", s.PF.MainRules},
               {"anchors", s.PF.Anchors},
               {"skip_interfaces", s.PF.SkipInterfaces},
               {"state_flushes", s.PF.StateFlushes}};
    pf["references"] = json::array();
    for (const auto& r : s.PF.References) pf["references"].push_back({{"token", r.Token}, {"pid", r.Pid}});
    j["packet_filter"] = std::move(pf);

    j["processes"] = json::array();
    for (const auto& p : s.Processes)
        j["processes"].push_back({{"pid", p.Pid}, {"uid", p.Uid}, {"path", p.Path}, {"args", p.Args}});

    j["launchd_jobs"] = json::array();
    for (const auto& l : s.LaunchdJobs)
        j["launchd_jobs"].push_back({{"label", l.Label},
                                     {"program", l.Program},
                                     {"arguments", l.Arguments},
                                     {"plist_path", l.PlistPath},
                                     {"loaded", l.Loaded},
                                     {"pid", l.Pid},
                                     {"last_exit_status", l.LastExitStatus},
                                     {"pid_start", l.PidStart}});

    j["tool_overrides"] = json::array();
    for (const auto& o : s.ToolOverrides)
        j["tool_overrides"].push_back({{"tool", o.Tool},
                                       {"args", o.Args},
                                       {"status", o.Status},
                                       {"out", o.Out},
                                       {"err", o.Err},
                                       {"times", o.Times}});
    // Encoded by its own helper, whose counterpart connectionFromJSON reads it back.
    j["vpn_connections"] = connectionsJSON(s.Connections);
    j["computer_name"] = s.ComputerName;
    j["hardware_uuid"] = s.HardwareUUID;

    // The prompt broker loads this for each request, so a saved change takes effect without
    // restarting it.
    j["admin_prompt"] = {{"answer", s.Prompt.Answer}, {"fail_text", s.Prompt.FailText}};
    j["code_signatures"] = json::array();
    for (const auto& c : s.Signatures)
        j["code_signatures"].push_back({{"digest", c.Digest}, {"identifier", c.Identifier}, {"team", c.Team}});
    return j;
}

// Starts from a default State and fills in what the JSON has. Members it does not know are
// ignored, so they vanish when modifyState writes the state back. Type errors thrown on the way
// end in the catch at the bottom, and no half-filled state is returned.
Result<State> fromJSON(const json& j) {
    if (!j.is_object()) return fail("simulated state: not a JSON object");
    State s;
    try {
        if (auto it = j.find("os"); it != j.end()) {
            opt(*it, "product_name", s.OS.ProductName);
            opt(*it, "product_version", s.OS.ProductVersion);
            opt(*it, "build_version", s.OS.BuildVersion);
        }
        optList(j, "users", s.Users, [](const json& e) {
            User u;
            opt(e, "uid", u.Uid);
            opt(e, "name", u.Name);
            opt(e, "home", u.Home);
            return u;
        });
        optList(j, "services", s.Services, [](const json& e) {
            NetworkService v;
            opt(e, "id", v.Id);
            opt(e, "name", v.Name);
            opt(e, "hardware_port", v.HardwarePort);
            opt(e, "device", v.Device);
            opt(e, "enabled", v.Enabled);
            opt(e, "dns_servers", v.DNSServers);
            return v;
        });
        optList(j, "interfaces", s.Interfaces, [](const json& e) {
            Interface i;
            opt(e, "name", i.Name);
            opt(e, "flags", i.Flags);
            opt(e, "mtu", i.MTU);
            opt(e, "ether", i.Ether);
            opt(e, "active", i.Active);
            opt(e, "owner_pid", i.OwnerPid);
            optList(e, "ipv4", i.IPv4, [](const json& a) {
                IPv4Address x;
                opt(a, "address", x.Address);
                opt(a, "netmask", x.Netmask);
                opt(a, "broadcast", x.Broadcast);
                opt(a, "destination", x.Destination);
                return x;
            });
            // Assigned only when present and not null, so an interface without a lease stays that
            // way instead of getting an empty one.
            if (auto it = e.find("lease"); it != e.end() && !it->is_null()) {
                DHCPLease l;
                opt(*it, "server_identifier", l.ServerIdentifier);
                opt(*it, "router", l.Router);
                opt(*it, "domain_name_servers", l.DomainNameServers);
                i.Lease = l;
            }
            return i;
        });
        optList(j, "routes", s.Routes, [](const json& e) {
            Route r;
            opt(e, "destination", r.Destination);
            opt(e, "gateway", r.Gateway);
            opt(e, "interface", r.Interface);
            opt(e, "flags", r.Flags);
            return r;
        });
        if (auto it = j.find("dynamic_store"); it != j.end() && !it->is_null()) {
            // Checked by hand because items() also accepts an array and would use the indexes "0",
            // "1" and so on as keys.
            if (!it->is_object()) return fail("simulated state: dynamic_store must be an object");
            for (const auto& [key, dict] : it->items()) {
                // Names the offending key, which the general json exception would not do.
                if (!dict.is_object()) return fail("simulated state: dynamic-store key " + key + " must hold a dictionary");
                StoreDict d;
                for (const auto& [k, v] : dict.items()) d[k] = storeValueFrom(v);
                s.DynamicStore[key] = std::move(d);
            }
        }
        // When the whole section is missing, the packet filter keeps its defaults.
        if (auto it = j.find("packet_filter"); it != j.end() && !it->is_null()) {
            const json& pf = *it;
            opt(pf, "enabled", s.PF.Enabled);
            opt(pf, "next_token", s.PF.NextToken);
            opt(pf, "main_rules", s.PF.MainRules);
            opt(pf, "anchors", s.PF.Anchors);
            opt(pf, "skip_interfaces", s.PF.SkipInterfaces);
            opt(pf, "state_flushes", s.PF.StateFlushes);
            // References are nested in the packet_filter object, so they are looked up in pf and
            // not in j.
            optList(pf, "references", s.PF.References, [](const json& e) {
                PFReference r;
                opt(e, "token", r.Token);
                opt(e, "pid", r.Pid);
                return r;
            });
        }
        optList(j, "processes", s.Processes, [](const json& e) {
            Process p;
            opt(e, "pid", p.Pid);
            opt(e, "uid", p.Uid);
            opt(e, "path", p.Path);
            opt(e, "args", p.Args);
            return p;
        });
        optList(j, "launchd_jobs", s.LaunchdJobs, [](const json& e) {
            LaunchdJob l;
            opt(e, "label", l.Label);
            opt(e, "program", l.Program);
            opt(e, "arguments", l.Arguments);
            opt(e, "plist_path", l.PlistPath);
            opt(e, "loaded", l.Loaded);
            opt(e, "pid", l.Pid);
            opt(e, "last_exit_status", l.LastExitStatus);
            opt(e, "pid_start", l.PidStart);
            return l;
        });
        optList(j, "tool_overrides", s.ToolOverrides, [](const json& e) {
            ToolOverride o;
            opt(e, "tool", o.Tool);
            opt(e, "args", o.Args);
            opt(e, "status", o.Status);
            opt(e, "out", o.Out);
            opt(e, "err", o.Err);
            opt(e, "times", o.Times);
            return o;
        });
        optList(j, "vpn_connections", s.Connections, connectionFromJSON);
        opt(j, "computer_name", s.ComputerName);
        opt(j, "hardware_uuid", s.HardwareUUID);
        if (auto it = j.find("admin_prompt"); it != j.end() && !it->is_null()) {
            opt(*it, "answer", s.Prompt.Answer);
            opt(*it, "fail_text", s.Prompt.FailText);
        }
        optList(j, "code_signatures", s.Signatures, [](const json& e) {
            CodeSignature c;
            opt(e, "digest", c.Digest);
            opt(e, "identifier", c.Identifier);
            opt(e, "team", c.Team);
            return c;
        });
    } catch (const json::exception& e) {
        // Puts every json exception into the same form as the checks above, so callers deal with a
        // Result alone.
        return fail(std::string("simulated state: ") + e.what());
    }
    return s;
}

// Avoids a double slash for the real root: "/" with "/bin/sh" gives "/bin/sh", while "/tmp/r"
// gives "/tmp/r/bin/sh". fixedPath has to begin with a slash, and root should not end with one
// unless it is "/".
std::string rootPath(const std::string& root, const std::string& fixedPath) {
    return (root == "/" ? std::string() : root) + fixedPath;
}

std::string stateDir(const std::string& root) { return rootPath(root, "/.macsim"); }
std::string statePath(const std::string& root) { return stateDir(root) + "/state.json"; }
std::string callLogPath(const std::string& root) { return stateDir(root) + "/calls.jsonl"; }

// A missing file gets its own message and keeps ENOENT as its code, so callers can tell a root
// that was never set up from a damaged state.
Result<State> loadState(const std::string& root) {
    auto data = readWhole(statePath(root));
    if (!data) {
        if (data.error().code == ENOENT)
            return fail("no simulated system under " + root + " (macsim install-root lays one out)", ENOENT);
        return data.error();
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    json j = json::parse(*data, nullptr, false);
    if (j.is_discarded()) return fail("simulated state: " + statePath(root) + " is not valid JSON");
    return fromJSON(j);
}

// The lock covers only the write. If s was loaded earlier, changes that others saved since then
// are overwritten; modifyState is the way to change an existing state.
Status saveState(const std::string& root, const State& s) {
    auto lock = StateLock::take(root);
    if (!lock) return lock.error();
    return writeState(root, s);
}

// The lock is taken before the load, so no other writer can come between reading and writing.
// change must not call saveState or modifyState for the same root: they open the lock file anew,
// and flock would wait forever for the lock held here.
Status modifyState(const std::string& root, const std::function<Status(State&)>& change) {
    auto lock = StateLock::take(root);
    if (!lock) return lock.error();
    auto s = loadState(root);
    if (!s) return s.error();
    // An error from change leaves the file as it was; what it altered in the loaded copy is
    // dropped.
    if (Status st = change(*s); !st) return st;
    return writeState(root, *s);
}

Status appendCall(const std::string& root, const ToolCall& call) {
    json j = {{"tool", call.Tool}, {"args", call.Args}, {"status", call.Status}, {"uid", call.Uid}};
    // Written only when there was input, so readCalls can tell no input from empty input.
    if (call.Input) j["input"] = *call.Input;
    // Invalid UTF-8 in arguments or input is replaced rather than refused: the
    // log is for reading back, not a format anybody else parses strictly.
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::string path = callLogPath(root);
    // Created for all to write, as far as the umask allows, since tools run under different users
    // add to the same log.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fileError("open", path);
    // One write per line with O_APPEND keeps concurrent tools' lines whole.
    Status st = writeAll(fd, line, path);
    ::close(fd);
    return st;
}

std::string openedLogPath(const std::string& root) { return stateDir(root) + "/opened.jsonl"; }

// Stores the start time next to the pid, because openedProcesses needs both to tell whether the
// process still runs.
Status appendOpened(const std::string& root, const OpenedProcess& o) {
    const Process& p = o.Proc;
    json j = {{"pid", p.Pid}, {"uid", p.Uid}, {"path", p.Path}, {"args", p.Args}, {"start", o.Start},
              {"bundle_id", o.BundleID}};
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::string path = openedLogPath(root);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fileError("open", path);
    Status st = writeAll(fd, line, path);
    ::close(fd);
    return st;
}

// Returns only the processes that are still running, judged at the time of the call. A missing or
// unreadable journal gives an empty list, not an error.
std::vector<OpenedProcess> openedProcesses(const std::string& root) {
    std::vector<OpenedProcess> all;
    auto data = readWhole(openedLogPath(root));
    if (!data) return all;
    size_t pos = 0;
    // A bounded journal: tests start a handful of applications.
    for (int lines = 0; pos < data->size() && lines < 4096; ++lines) {
        size_t end = data->find('\n', pos);
        // A last line without a line end is still read.
        if (end == std::string::npos) end = data->size();
        json j = json::parse(data->substr(pos, end - pos), nullptr, false);
        pos = end + 1;
        // Text that does not parse gives a discarded value, which is no object either, so damaged
        // lines are passed over and the rest still counts.
        if (!j.is_object()) continue;
        OpenedProcess o;
        // An alias into o, so filling p fills the record that is returned.
        Process& p = o.Proc;
        p.Pid = j.value("pid", 0);
        p.Uid = j.value("uid", 0u);
        p.Path = j.value("path", std::string());
        if (auto a = j.find("args"); a != j.end() && a->is_array())
            for (const auto& x : *a)
                if (x.is_string()) p.Args.push_back(x.get<std::string>());
        o.Start = j.value("start", uint64_t{0});
        o.BundleID = j.value("bundle_id", std::string());
        if (o.live()) all.push_back(std::move(o));
    }
    return all;
}

// Stricter than openedProcesses: one bad line fails the whole read, so a damaged log cannot pass
// for a shorter one. A log that does not exist yet means no calls.
Result<std::vector<ToolCall>> readCalls(const std::string& root) {
    std::vector<ToolCall> calls;
    auto data = readWhole(callLogPath(root));
    if (!data) {
        if (data.error().code == ENOENT) return calls;
        return data.error();
    }
    size_t pos = 0;
    while (pos < data->size()) {
        size_t nl = data->find('\n', pos);
        if (nl == std::string::npos) nl = data->size();
        std::string line = data->substr(pos, nl - pos);
        // Past the line end, or past the end of the data if the last line has none, which ends the
        // loop.
        pos = nl + 1;
        if (line.empty()) continue;
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return fail("call log: a line is not a JSON object: " + line);
        ToolCall c;
        try {
            opt(j, "tool", c.Tool);
            opt(j, "args", c.Args);
            opt(j, "status", c.Status);
            opt(j, "uid", c.Uid);
            // An input that is not a string throws and fails the read, like other mistyped
            // members.
            if (j.contains("input")) c.Input = j["input"].get<std::string>();
        } catch (const json::exception& e) {
            return fail(std::string("call log: ") + e.what());
        }
        calls.push_back(std::move(c));
    }
    return calls;
}

// The owner of dev/console under the root stands for the logged-in user, as on a Mac. It lives in
// the file system and not in state.json, so no lock is involved.
Result<uid_t> consoleUser(const std::string& root) {
    std::string path = rootPath(root, "/dev/console");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path);
    return st.st_uid;
}

// A group of -1 tells chown to leave the group alone. Giving the file to another user normally
// takes root.
Status setConsoleUser(const std::string& root, uid_t uid) {
    std::string path = rootPath(root, "/dev/console");
    if (::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) return fileError("chown", path);
    return {};
}

Status addUser(const std::string& root, uid_t uid, const std::string& name, const std::string& home) {
    // Empty arguments get defaults: uid 501 becomes "u501" with "/Users/u501". So Home is never
    // empty and front() on the next line is valid.
    User u{uid, name.empty() ? "u" + std::to_string(uid) : name, home.empty() ? defaultHome(uid) : home};
    if (u.Home.front() != '/') return fail("home folder must be an absolute path: " + u.Home);
    Status st = modifyState(root, [&](State& s) -> Status {
        // A user with this uid is replaced in place, so a second call updates the entry instead of
        // adding a duplicate.
        auto it = std::find_if(s.Users.begin(), s.Users.end(), [&](const User& x) { return x.Uid == uid; });
        if (it != s.Users.end())
            *it = u;
        else
            s.Users.push_back(u);
        return {};
    });
    if (!st) return st;
    // The state is saved before the folder is made, so a failure from here on leaves the user
    // recorded. Calling again is fine, as existing folders are accepted. A chown refused to a
    // caller other than root is passed over, and the folder keeps its owner.
    std::string host = rootPath(root, u.Home);
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    if (ec) return sysError("mkdir", host, ec.value());
    // Group 20 is "staff", every Mac user's primary group.
    if (::chown(host.c_str(), uid, 20) != 0 && geteuid() == 0) return fileError("chown", host);
    // Set explicitly because the mode of a newly made folder depends on the umask.
    if (::chmod(host.c_str(), 0755) != 0) return fileError("chmod", host);
    return {};
}

}  // namespace velor::sim
