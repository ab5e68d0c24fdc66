// Test nodes on far hosts for tests inside a network namespace: node i runs the
// testnode program at 198.51.10<i>.7:443 behind the veth "up<i>", and the far
// hosts hang off a bridge named as the simulated Mac's uplink, en0, so an
// engine that binds its channels to the uplink reaches them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/support/netns.h"

namespace velor::test {

struct FarNodeOptions {
    int index = 0;                         // 0..9: the node's subnet 198.51.10<index>.0/24
    std::string name = "node";             // the probe's X-Node and the echo ports' greeting
    std::vector<std::string> credentials;  // the channel passwords the node accepts
    std::vector<std::string> redirects;    // "host:port=host:port", the node's --redirect
    std::string outDir;                    // where node-<name>.txt collects its output
};

// The node's address, 198.51.10<index>.7, and the uplink side's, 198.51.10<index>.1.
std::string farNodeAddress(int index);
std::string farUplinkAddress(int index);

// Starts the node and waits until its relay port answers; null (and a test
// failure with the node's output) when it does not.
std::unique_ptr<FarHost> startFarNode(const FarNodeOptions& o);

// Joins the far hosts' veth ends "up0".."up<n-1>" in the bridge en0, which takes
// over their uplink addresses.
Status bridgeFarNodes(int n);

}  // namespace velor::test
