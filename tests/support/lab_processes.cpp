#include "tests/support/lab_processes.h"

namespace velor::test {
namespace {

ServiceHarness::Options labServiceOptions(const std::string& channelsJSON) {
    ServiceHarness::Options o;
    o.channelsJSON = channelsJSON;
    // The service hands its own environment, test-relay mode included, to the engine it starts.
    o.environment = {"NETCORE_TEST_RELAY=1"};
    o.linkEngine = true;
    o.start = false;
    return o;
}

// The user's earlier sign-out, stored on the way to making the helper's harness.
ServiceHarness& signedOut(ServiceHarness& svc, uid_t uid) {
    svc.storeSignedOut(uid);
    return svc;
}

}  // namespace

LabProcesses::LabProcesses(const std::string& channelsJSON, const UserHelperHarness::Options& u)
    : service(labServiceOptions(channelsJSON)), user(signedOut(service, u.uid), u) {}

std::string LabProcesses::start() {
    if (!service.start()) return "the system service did not start: " + service.stderrText();
    if (!user.start()) return "the user helper did not start: " + user.output();
    return "";
}

}  // namespace velor::test
