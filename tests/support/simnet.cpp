/*
 * Builds one fixed network picture on top of the simulator's default state, and runs tools
 * installed under a simulated root as real processes. In the picture, interface names, gateways
 * and pids recur across interfaces, routes and processes, so a change to one has to be carried to
 * the others. Both tool runners map the tool's path through the root before they call runTool.
 */
#include "tests/support/simnet.h"

#include <utility>

namespace velor::test {

sim::State tunnelledNetwork() {
    using sim::StoreValue;
    sim::State s = sim::defaultState();

    sim::Interface other;
    other.Name = "utun4";
    other.Flags = {"UP", "POINTOPOINT", "RUNNING", "MULTICAST"};
    other.MTU = 1380;
    other.IPv4 = {{"10.8.0.2", "255.255.255.0", "", "10.8.0.1"}};
    other.OwnerPid = kOtherVPNPid;
    s.Interfaces.push_back(other);

    sim::Interface tun;
    tun.Name = "utun243";
    tun.Flags = {"UP", "POINTOPOINT", "RUNNING", "MULTICAST"};
    tun.MTU = 1400;
    tun.IPv4 = {{"172.19.5.1", "255.255.255.252", "", "172.19.5.2"}};
    tun.OwnerPid = kEnginePid;
    s.Interfaces.push_back(tun);

    s.Routes.push_back({"0.0.0.0/1", "172.19.5.2", "utun243", "UGSc"});
    s.Routes.push_back({"128.0.0.0/1", "172.19.5.2", "utun243", "UGSc"});
    s.Routes.push_back({"10.0.0.0/8", "10.8.0.1", "utun4", "UGSc"});

    const std::string corp = "com.example.corpvpn";
    s.DynamicStore["State:/Network/Service/" + corp + "/DNS"] = {
        {"ServerAddresses", StoreValue::array({"10.0.0.53"})},
        {"SupplementalMatchDomains", StoreValue::array({"corp.example"})},
    };
    s.DynamicStore["State:/Network/Service/velor/DNS"] = {
        {"ServerAddresses", StoreValue::array({"203.0.113.53"})},
        {"SupplementalMatchDomains", StoreValue::array({""})},
    };
    // Repeats the server and domain of the corp entry above; change both together.
    s.DynamicStore["State:/Network/Service/velor-via-state-" + corp + "/DNS"] = {
        {"ServerAddresses", StoreValue::array({"10.0.0.53"})},
        {"SupplementalMatchDomains", StoreValue::array({"corp.example"})},
    };

    s.Processes.push_back({kEnginePid, 0, kEnginePath, {kEnginePath, "run", "-c", "/tmp/velor1/session.json"}});
    s.Processes.push_back({kOtherVPNPid, 501, "/Applications/Other VPN.app/Contents/MacOS/othervpn",
                           {"/Applications/Other VPN.app/Contents/MacOS/othervpn"}});
    return s;
}

std::function<Result<platform::ToolOutput>(const platform::ToolRun&)> toolsOf(const SimRoot& root) {
    // The root is captured by reference, so it must outlive the returned function. The request is
    // const and therefore copied before its path is replaced.
    return [&root](const platform::ToolRun& r) {
        platform::ToolRun there = r;
        there.path = root.host(r.path);
        return platform::runTool(there);
    };
}

Result<platform::ToolOutput> runToolIn(const SimRoot& root, const std::string& tool, std::vector<std::string> args,
                                       const std::string& input) {
    platform::ToolRun run;
    run.path = root.host(tool);
    run.args = std::move(args);
    run.input = input;
    run.mergeErr = true;
    return platform::runTool(run);
}

}  // namespace velor::test
