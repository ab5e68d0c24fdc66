/*
 * Prepares the two processes of a connection test and the channel list they work from.
 * Constructing LabProcesses only sets up both harnesses; start() then launches the service before
 * the user helper and stops at the first failure. The sign-out is stored through the service's
 * harness before the helper's harness is made.
 */
#include "tests/support/lab_processes.h"

#include <nlohmann/json.hpp>

#include "tests/support/far_node.h"

namespace velor::test {
namespace {

ServiceHarness::Options labServiceOptions(const std::string& channelsJSON) {
    ServiceHarness::Options o;
    o.channelsJSON = channelsJSON;
    // The service hands its own environment, test-relay mode included, to the engine it starts.
    o.environment = {"NETCORE_TEST_RELAY=1"};
    o.linkEngine = true;
    // Left to LabProcesses::start(), which can then return a failure as text with the service's
    // stderr.
    o.start = false;
    return o;
}

// The user's earlier sign-out, stored on the way to making the helper's harness.
ServiceHarness& signedOut(ServiceHarness& svc, uid_t uid) {
    svc.storeSignedOut(uid);
    return svc;
}

}  // namespace

std::string farLabChannelsJSON(int enginePort, const std::vector<FarLabChannel>& channels) {
    // An explicit array, so that an empty channels still gives [] rather than null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : channels)
        list.push_back({{"id", c.id},
                        {"name", c.name},
                        {"type", "quic"},
                        {"server", farNodeAddress(c.node)},
                        {"port", 443},
                        {"sni", c.sni},
                        {"password", c.password}});
    nlohmann::ordered_json cfg = {{"interface", ""},
                                  {"control_port", 24100},
                                  {"engine_port", enginePort},
                                  {"traffic_port", 24090},
                                  {"channels", list}};
    return cfg.dump(2) + "\n";
}

// Members are built in declaration order, so service already exists when signedOut() uses it to
// initialise user.
LabProcesses::LabProcesses(const std::string& channelsJSON, const UserHelperHarness::Options& u)
    : service(labServiceOptions(channelsJSON)), user(signedOut(service, u.uid), u) {}

std::string LabProcesses::start() {
    if (!service.start()) return "the system service did not start: " + service.stderrText();
    if (!user.start()) return "the user helper did not start: " + user.output();
    return "";
}

}  // namespace velor::test
