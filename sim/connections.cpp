/*
 * Turns the simulated Mac's connection services into scutil's listing and into JSON and back, and
 * carries out the commands that read or change them. Both listing commands share one printer: the
 * scutil entry point prints the list already held in its context, while the macsim command loads
 * the state from the root first. Changes are made by callbacks that edit the State handed over by
 * modifyState, and an error from there becomes a message and exit code 1.
 */
#include "sim/connections.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "sim/json_members.h"
#include "sim/state.h"
#include "sim/tools.h"

namespace velor::sim {

using nlohmann::json;
using members::opt;

namespace {

const char* const kStatuses[] = {"Connected", "Connecting", "Disconnecting", "Disconnected", "Invalid"};

// Padded to width characters (not bytes), with at least one blank after.
std::string padded(const std::string& s, size_t width) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "é" is two bytes but adds one.
    size_t chars = 0;
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    // Text that fills the column is not cut; it pushes the rest of the line right. With width 17,
    // "(Connected)" has 11 characters and gets 6 blanks.
    return chars >= width ? s + " " : s + std::string(width - chars, ' ');
}

// The middle of a line: "VPN (org.example.tunnel)" or "PPP --> L2TP".
std::string kindText(const VPNConnection& c) {
    if (c.Type == "VPN") return "VPN (" + c.SubType + ")";
    return c.Type + " --> " + c.SubType;
}

}  // namespace

bool knownConnectionStatus(const std::string& status) {
    return std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses);
}

json connectionsJSON(const std::vector<VPNConnection>& list) {
    // Starts as an array so that an empty list is written as [] and not as null.
    json out = json::array();
    for (const auto& c : list)
        out.push_back({{"id", c.Id},
                       {"name", c.Name},
                       {"type", c.Type},
                       {"sub_type", c.SubType},
                       {"status", c.Status},
                       {"enabled", c.Enabled}});
    return out;
}

VPNConnection connectionFromJSON(const json& e) {
    // A missing or null member keeps the struct's default, so {"id":"x"} gives a disconnected,
    // enabled VPN without a name. The status is taken as it stands, without a check against
    // kStatuses.
    VPNConnection c;
    opt(e, "id", c.Id);
    opt(e, "name", c.Name);
    opt(e, "type", c.Type);
    opt(e, "sub_type", c.SubType);
    opt(e, "status", c.Status);
    opt(e, "enabled", c.Enabled);
    return c;
}

void printConnectionList(const std::vector<VPNConnection>& list, std::ostream& out) {
    out << "Available network connection services in the current set (*=enabled):\n";
    for (const auto& c : list) {
        out << (c.Enabled ? "* " : "  ") << padded("(" + c.Status + ")", 17) << c.Id << " " << kindText(c) << " "
            << padded("\"" + c.Name + "\"", 32) << "[" << c.Type << "/" << c.SubType << "]\n";
    }
}

int scutilNCMain(ToolContext& ctx) {
    // The whole argument list is compared, so a further word after list also ends in exit code 64.
    if (ctx.args == std::vector<std::string>{"--nc", "list"}) {
        printConnectionList(ctx.state.Connections, ctx.out);
        return 0;
    }
    ctx.err << "scutil: this --nc call is not simulated\n";
    return 64;
}

int scutilGetMain(ToolContext& ctx) {
    if (ctx.args.size() != 2) {
        ctx.err << "usage: scutil --get pref\n";
        return 64;
    }
    const std::string& pref = ctx.args[1];
    // An empty name counts as unset and gets the "not set" answer, which goes to standard output
    // with exit code 1.
    if (pref == "ComputerName" && !ctx.state.ComputerName.empty()) {
        ctx.out << ctx.state.ComputerName << "\n";
        return 0;
    }
    ctx.out << pref << ": not set\n";
    return 1;
}

int vpnCommand(const std::string& root, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
    auto failed = [&](const std::string& why) {
        err << "macsim vpn: " << why << "\n";
        return 1;
    };
    if (a.size() == 1 && a[0] == "list") {
        auto s = loadState(root);
        if (!s) return failed(s.error().what());
        printConnectionList(s->Connections, out);
        return 0;
    }
    if (a.size() == 2 && a[0] == "remove") {
        Status st = modifyState(root, [&](State& s) -> Status {
            auto it = std::find_if(s.Connections.begin(), s.Connections.end(),
                                   [&](const VPNConnection& c) { return c.Id == a[1]; });
            if (it == s.Connections.end()) return fail("no connection service " + a[1]);
            s.Connections.erase(it);
            return {};
        });
        return st ? 0 : failed(st.error().what());
    }
    // Three words change the state alone, five also give provider and name; four fall through to
    // the usage text and exit code 2.
    if (!a.empty() && a[0] == "set" && (a.size() == 3 || a.size() == 5)) {
        const std::string& id = a[1];
        const std::string& status = a[2];
        // The listing separates the id from its neighbours by blanks, so a blank inside it would
        // shift the columns for whoever splits the line.
        if (id.empty() || id.find_first_of(" \t\r\n") != std::string::npos)
            return failed("a service id is one word: " + id);
        if (!knownConnectionStatus(status)) return failed("unknown state " + status);
        Status st = modifyState(root, [&](State& s) -> Status {
            auto it = std::find_if(s.Connections.begin(), s.Connections.end(),
                                   [&](const VPNConnection& c) { return c.Id == id; });
            if (it == s.Connections.end()) {
                if (a.size() != 5) return fail("a new service needs its provider and name");
                // The values follow the field order of VPNConnection, which puts the name (a[4])
                // before the provider (a[3]).
                s.Connections.push_back(VPNConnection{id, a[4], "VPN", a[3], status, true});
                return {};
            }
            // Type and Enabled stay as they were, so a PPP service that is given a provider here
            // is still listed as PPP.
            it->Status = status;
            if (a.size() == 5) {
                it->SubType = a[3];
                it->Name = a[4];
            }
            return {};
        });
        return st ? 0 : failed(st.error().what());
    }
    err << "usage: macsim vpn set ID STATE [PROVIDER NAME] | vpn remove ID | vpn list\n";
    return 2;
}

}  // namespace velor::sim
