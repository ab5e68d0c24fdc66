// The Mac's network connection services (VPN configurations of the network
// preferences) and its computer name, as the simulated Mac keeps them. The
// application lists the connected ones with `scutil --nc list` and names the
// Mac by `scutil --get ComputerName`; tests and the demo connect another VPN
// with `macsim vpn set`.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace velor::sim {

struct State;
struct ToolContext;

// One connection service of the current network set.
struct VPNConnection {
    std::string Id;        // the service id, one token: "5E8B27C1-0F3D-4A5B-9C2E-7D1F6A3B8E40"
    std::string Name;      // the name the user gave it: "Example VPN"
    std::string Type = "VPN";  // "VPN" for a provider's extension, "PPP" for the system's own (L2TP)
    std::string SubType;   // the provider's identifier for "VPN" ("org.example.tunnel"), "L2TP" for "PPP"
    std::string Status = "Disconnected";  // "Connected", "Connecting", "Disconnecting", "Disconnected", "Invalid"
    bool Enabled = true;
};

// The states `scutil --nc list` prints.
bool knownConnectionStatus(const std::string& status);

nlohmann::json connectionsJSON(const std::vector<VPNConnection>& list);
// One entry of that list; throws nlohmann's type_error on a member of the
// wrong type (the state reader catches it).
VPNConnection connectionFromJSON(const nlohmann::json& entry);

// The listing of `scutil --nc list`: a header line, then one line per service
// in service order:
//   * (Connected)      <id> VPN (org.example.tunnel) "Example VPN"          [VPN/org.example.tunnel]
void printConnectionList(const std::vector<VPNConnection>& list, std::ostream& out);

// scutil --nc ... and scutil --get NAME; for the dispatcher of scutil.
int scutilNCMain(ToolContext& ctx);
int scutilGetMain(ToolContext& ctx);

// macsim vpn set ID STATUS [SUBTYPE NAME] | vpn remove ID | vpn list.
// Setting a service that is not there needs its provider and name.
int vpnCommand(const std::string& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velor::sim
