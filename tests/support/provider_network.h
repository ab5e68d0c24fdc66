// The fake provider behind test nodes on far hosts, for tests inside a network
// namespace of their own (tests/support/netns.h): node i runs on far host i,
// its loopback API (127.0.0.1:40482) sent to the provider's listener for it,
// so the provider's log says which node carried each call. ProviderNetwork adds
// the rest an account run needs: a channel CA, a signed server list naming the
// trial nodes, and a profile naming every node with one personal password, the
// other nodes first (so a signed-in call's node differs from a trial call's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bootstrap_maker.h"
#include "tests/support/fake_provider.h"
#include "tests/support/far_node.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/range_host.h"

namespace velor::test {

// The fake provider with a listener per node, bound where the far hosts reach
// it at their uplink addresses.
FakeProviderOptions farProvider(std::vector<std::string> nodes);

struct ProviderNode {
    std::string name;                      // the provider's node, as in its log
    std::vector<std::string> credentials;  // the channel passwords the node accepts
};

// Node i on far host i, its loopback API sent to the provider's listener for
// it, the far hosts bridged to the uplink and each node answering there. A node
// that did not start is null (with a test failure); so is a failed bridge.
// carried: more "host:port" destinations each node sends to a port of its
// uplink side (where a test server listens on every address).
std::vector<std::unique_ptr<FarHost>> startProviderNodes(const FakeProvider& api, const std::vector<ProviderNode>& nodes,
                                                         const std::string& outDir,
                                                         const std::vector<std::pair<std::string, int>>& carried = {});

struct ProviderNetworkOptions {
    std::vector<std::string> nodes = {"trial", "de"};  // node i on far host i, named so in the provider's log
    size_t trialNodes = 1;                             // the first ones are the signed list's trial nodes
    std::string personalPassword = "personal-password";
    std::vector<std::pair<std::string, int>> carried;  // see startProviderNodes
};

// Made inside the test's namespace; the nodes stop with it.
class ProviderNetwork {
public:
    explicit ProviderNetwork(ProviderNetworkOptions o = {});
    ProviderNetwork(const ProviderNetwork&) = delete;
    ProviderNetwork& operator=(const ProviderNetwork&) = delete;

    // Every node started and answers on the bridge.
    bool ready() const;
    // The guest password node accepts beside the personal one.
    static std::string guestPassword(const std::string& node) { return "guest-" + node; }
    // The signed list (test key 1) of this serial, naming the trial nodes.
    SignedBootstrapFiles signedList(int64_t serial = 1) const;
    // The nodes as the signed list and the profile spell them.
    const std::vector<TestBootstrapNode>& bootstrapNodes() const { return bootstrapNodes_; }
    // What the nodes printed, for failure messages.
    std::string nodeOutput() const;

    const ProviderNetworkOptions options;
    TempDir work;  // the nodes' output
    TestCA ca;     // the channel CA of the list and the profile
    FakeProvider api;
    std::vector<std::unique_ptr<FarHost>> nodes;

private:
    size_t trialCount() const;
    std::vector<TestBootstrapNode> bootstrapNodes_;
};

}  // namespace velor::test
