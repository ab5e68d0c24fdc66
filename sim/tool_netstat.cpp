// netstat: the routing table (-rn) and the sockets listing (-anv) with its
// kernel-control sockets. A utun's control socket belongs to the interface's
// owner in the model, or to an engine running under this root: the engine
// creates no device on this machine, so its tun is derived from the process
// and the tun inbound of the configuration it runs ("run -c <file>").
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/netinfo.h"
#include "sim/tools.h"

namespace velor::sim {
namespace {

std::string normalRoot(const std::string& p) {
    std::string r = std::filesystem::path(p).lexically_normal().string();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::vector<std::string> nulSeparated(const std::string& path) {
    const std::string all = readProcFile(path);
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

struct ControlSocket {
    int pid = 0;
    std::string process;
    int unit = 0;
};

// "utun243" -> 244; -1 for other names.
int utunUnit(const std::string& name) {
    if (name.rfind("utun", 0) != 0 || name.size() == 4) return -1;
    for (size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return -1;
    return std::stoi(name.substr(4)) + 1;
}

// Engines of this root: (pid, the tun name its configuration asks for, "" for the system's choice).
std::vector<std::pair<int, std::string>> runningEngines(const std::string& root) {
    std::vector<std::pair<int, std::string>> found;
    const std::string want = normalRoot(root);
    DIR* d = ::opendir("/proc");
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto args = nulSeparated("/proc/" + name + "/cmdline");
        if (args.size() != 4 || args[1] != "run" || args[2] != "-c") continue;
        if (std::filesystem::path(args[0]).filename() != "netcore") continue;
        bool ours = false;
        for (const auto& v : nulSeparated("/proc/" + name + "/environ"))
            if (v.rfind("VELOR_SIM_ROOT=", 0) == 0) ours = normalRoot(v.substr(15)) == want;
        if (!ours) continue;
        std::ifstream in(args[3]);
        auto doc = nlohmann::json::parse(in, nullptr, false);
        if (doc.is_discarded() || !doc.contains("inbounds") || !doc["inbounds"].is_array()) continue;
        for (const auto& ib : doc["inbounds"]) {
            if (!ib.is_object() || ib.value("type", "") != "tun") continue;
            found.emplace_back(std::stoi(name), ib.value("interface_name", ""));
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

int netstatMain(ToolContext& ctx) {
    const auto& a = ctx.args;
    if (auto status = netstatRoutesMain(ctx)) return *status;
    if (a != std::vector<std::string>{"-anv"}) {
        ctx.err << "netstat: this call is not simulated\n";
        return 64;
    }
    std::vector<ControlSocket> sockets;
    std::set<int> taken;
    for (const auto& i : ctx.state.Interfaces) {
        int unit = utunUnit(i.Name);
        if (unit < 0) continue;
        taken.insert(unit);
        if (i.OwnerPid <= 0) continue;
        const Process* p = ctx.state.process(i.OwnerPid);
        sockets.push_back({i.OwnerPid, p ? p->name() : "unknown", unit});
    }
    for (const auto& [pid, tun] : runningEngines(ctx.root)) {
        int unit = utunUnit(tun);
        if (unit < 0) {
            unit = 1;
            while (taken.count(unit)) ++unit;
        }
        taken.insert(unit);
        sockets.push_back({pid, "netcore", unit});
    }
    ctx.out << "Active Internet connections (including servers)\n";
    ctx.out << "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n";
    ctx.out << "Active kernel control sockets\n";
    ctx.out << "Proto Recv-Q Send-Q   rxbytes   txbytes          process:pid  unit   id name\n";
    int id = 1;
    for (const auto& s : sockets) {
        std::string owner = s.process + ":" + std::to_string(s.pid);
        ctx.out << "kctl       0      0         0         0 " << std::setw(20) << std::right << owner << " " << std::setw(5)
                << s.unit << " " << std::setw(4) << id++ << " com.apple.net.utun_control\n";
    }
    return 0;
}

}  // namespace velor::sim
