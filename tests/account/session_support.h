// What the session tests look at after every path: no engine process of this
// process is left (killed and reaped: a zombie would still be listed) and no
// session folder remains in the temporary folder. And the provider's nodes on
// far hosts for the tests inside a network namespace.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_provider.h"
#include "tests/support/far_node.h"
#include "tests/support/process.h"

namespace velor::test {

// The children of this process, but those in except.
inline std::vector<pid_t> ownChildren(const std::vector<pid_t>& except = {}) {
    std::vector<pid_t> out;
    for (pid_t pid : childrenOf(::getpid()))
        if (std::find(except.begin(), except.end(), pid) == except.end()) out.push_back(pid);
    return out;
}

inline std::vector<std::string> sessionFolders(const std::string& tmp) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp))
        if (e.path().filename().string().rfind("velor-center-", 0) == 0) out.push_back(e.path());
    return out;
}

// The fake provider with a listener per node, bound where the far hosts reach
// it at their uplink addresses.
inline FakeProviderOptions farProvider(std::vector<std::string> nodes) {
    FakeProviderOptions o;
    o.nodes = std::move(nodes);
    o.address = "0.0.0.0";
    return o;
}

struct ProviderNode {
    std::string name;                      // the provider's node, as in its log
    std::vector<std::string> credentials;  // the channel passwords the node accepts
};

// Node i on far host i, its loopback API sent to the provider's listener for
// it, the far hosts bridged to the uplink and each node answering there. A node
// that did not start is null (with a test failure); so is a failed bridge.
inline std::vector<std::unique_ptr<FarHost>> startProviderNodes(const FakeProvider& api,
                                                                const std::vector<ProviderNode>& nodes,
                                                                const std::string& outDir) {
    std::vector<std::unique_ptr<FarHost>> out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        FarNodeOptions o;
        o.index = static_cast<int>(i);
        o.name = nodes[i].name;
        o.credentials = nodes[i].credentials;
        o.redirects = {api.redirectFor(o.name, farUplinkAddress(o.index))};
        o.outDir = outDir;
        out.push_back(startFarNode(o));
    }
    if (Status st = bridgeFarNodes(static_cast<int>(nodes.size())); !st) {
        ADD_FAILURE() << "bridge: " << st.error().message;
        return out;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (out[i] && !waitPort(443, 5000, farNodeAddress(static_cast<int>(i)))) {
            ADD_FAILURE() << "node " << nodes[i].name << " does not answer on the bridge";
            out[i].reset();
        }
    }
    return out;
}

}  // namespace velor::test
