/*
 * Builds a small network of test nodes in front of the fake provider, one node per far host. The
 * ProviderNetwork constructor makes the node list, gives the provider its profile and only then
 * starts the nodes and bridges them. One index ties it together: entry i of the options, the
 * bootstrap nodes and the started nodes is the node on far host i.
 */
#include "tests/support/provider_network.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/paths.h"

namespace velor::test {

FakeProviderOptions farProvider(std::vector<std::string> nodes) {
    FakeProviderOptions o;
    o.nodes = std::move(nodes);
    o.address = "0.0.0.0";
    return o;
}

std::vector<std::unique_ptr<FarHost>> startProviderNodes(const FakeProvider& api, const std::vector<ProviderNode>& nodes,
                                                         const std::string& outDir,
                                                         const std::vector<std::pair<std::string, int>>& carried) {
    std::vector<std::unique_ptr<FarHost>> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        FarNodeOptions o;
        o.index = static_cast<int>(i);
        o.name = nodes[i].name;
        o.credentials = nodes[i].credentials;
        o.redirects = {api.redirectFor(o.name, farUplinkAddress(o.index))};
        // The pair {"a.test:443", 8443} becomes "a.test:443=", then this node's uplink address,
        // then ":8443".
        for (const auto& [target, port] : carried)
            o.redirects.push_back(target + "=" + farUplinkAddress(o.index) + ":" + std::to_string(port));
        o.outDir = outDir;
        out.push_back(startFarNode(o));
    }
    if (Status st = bridgeFarNodes(static_cast<int>(nodes.size())); !st) {
        ADD_FAILURE() << "bridge: " << st.error().message;
        return out;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A null slot is skipped. A silent node is reset, not erased, so later entries keep the
        // index their address is made from.
        if (out[i] && !waitPort(443, 5000, farNodeAddress(static_cast<int>(i)))) {
            ADD_FAILURE() << "node " << nodes[i].name << " does not answer on the bridge";
            out[i].reset();
        }
    }
    return out;
}

// Members are initialised in declaration order: options comes before api, so farProvider reads the
// stored options after o was moved from. The nodes are declared after api and work, and so are
// destroyed before them.
ProviderNetwork::ProviderNetwork(ProviderNetworkOptions o) : options(std::move(o)), api(farProvider(options.nodes)) {
    ::chmod(work.path().c_str(), 0755);
    std::vector<ProviderNode> started;
    for (size_t i = 0; i < options.nodes.size(); ++i) {
        TestBootstrapNode n;
        n.nodeID = options.nodes[i];
        n.address = farNodeAddress(static_cast<int>(i));
        n.guestPassword = guestPassword(n.nodeID);
        bootstrapNodes_.push_back(n);
        started.push_back({n.nodeID, {n.guestPassword, options.personalPassword}});
    }
    // The other nodes first: the signed-in route then differs from the trial one.
    std::vector<TestBootstrapNode> profile(bootstrapNodes_.begin() + static_cast<std::ptrdiff_t>(trialCount()),
                                           bootstrapNodes_.end());
    // With nodes a, b, c and one trial node the profile order is b, c, a.
    profile.insert(profile.end(), bootstrapNodes_.begin(), bootstrapNodes_.begin() + static_cast<std::ptrdiff_t>(trialCount()));
    api.setProfile(profileNodesFrom(profile, options.personalPassword), ca.certPEM());
    nodes = startProviderNodes(api, started, work.path(), options.carried);
}

// The clamp keeps the iterator offsets in range: trialNodes 5 with two nodes gives 2.
size_t ProviderNetwork::trialCount() const { return std::min(options.trialNodes, options.nodes.size()); }

bool ProviderNetwork::ready() const {
    if (nodes.size() != options.nodes.size()) return false;
    for (const auto& n : nodes)
        if (!n) return false;
    return true;
}

SignedBootstrapFiles ProviderNetwork::signedList(int64_t serial) const {
    TestBootstrap b;
    b.serial = serial;
    b.channelCA = ca.certPEM();
    b.fingerprint = api.fingerprint();
    b.nodes.assign(bootstrapNodes_.begin(), bootstrapNodes_.begin() + static_cast<std::ptrdiff_t>(trialCount()));
    return makeBootstrap(b);
}

std::string ProviderNetwork::nodeOutput() const {
    std::string out;
    // Reads from work, the directory the constructor passed as outDir.
    for (const auto& name : options.nodes) out += "== node " + name + "\n" + readFile(work / ("node-" + name + ".txt"));
    return out;
}

}  // namespace velor::test
