// The whole connection through whole processes: the system service (test
// build) in a simulated root on the given lab channels, its engine the build's
// netcore in test-relay mode, and beside it a user helper run as the console
// user. That user signed out once before, so the service keeps the lab
// channels through the helper's first start. Inside a network namespace of the
// caller's own, with test nodes on far hosts behind the uplink en0, e.g.
//
//   test::UserHelperHarness::Options u;
//   u.uid = 501;
//   test::LabProcesses p(channelsJSON, u);
//   ASSERT_EQ(p.start(), "");
//   auto connect = p.user.request("POST", "/connect");
#pragma once

#include <string>
#include <vector>

#include "tests/support/service_harness.h"
#include "tests/support/user_helper_harness.h"

namespace velor::test {

// A quic lab channel to the test node on far host `node` (tests/support/far_node.h).
struct FarLabChannel {
    std::string id;
    std::string name;
    int node = 0;
    std::string sni;
    std::string password;
};

// The -defaults file of those channels, with the service's control port 24100,
// traffic port 24090 and the given engine port.
std::string farLabChannelsJSON(int enginePort, const std::vector<FarLabChannel>& channels);

class LabProcesses {
public:
    LabProcesses(const std::string& channelsJSON, const UserHelperHarness::Options& user);

    // Starts the service, then the user helper, each waited for until it
    // answers; "" when both run, else which one did not start and its output.
    std::string start();

    ServiceHarness service;
    UserHelperHarness user;  // ends (when still running) before the service does
};

}  // namespace velor::test
