/*
 * Starts test nodes on far hosts and joins their near ends in one bridge. startFarNode derives the
 * interface names and both addresses from the node's index, runs the node program on the far side
 * and hands back the host only once port 443 answers. bridgeFarNodes works on the interfaces up0
 * to up<n-1>, so the nodes have to be started before it is called.
 */
#include "tests/support/far_node.h"

#include <gtest/gtest.h>

#include "tests/support/paths.h"

namespace velor::test {

std::string farNodeAddress(int index) { return "198.51.10" + std::to_string(index) + ".7"; }
std::string farUplinkAddress(int index) { return "198.51.10" + std::to_string(index) + ".1"; }

std::unique_ptr<FarHost> startFarNode(const FarNodeOptions& o) {
    FarHostOptions h;
    h.localInterface = "up" + std::to_string(o.index);
    h.localAddress = farUplinkAddress(o.index) + "/24";
    h.remoteInterface = "far0";
    h.remoteAddress = farNodeAddress(o.index) + "/24";
    const std::string out = o.outDir + "/node-" + o.name + ".txt";
    std::vector<std::string> argv = {binDir() + "/testnode", "--relay", "0.0.0.0:443", "--name", o.name};
    for (const auto& c : o.credentials) argv.insert(argv.end(), {"--credential", c});
    for (const auto& r : o.redirects) argv.insert(argv.end(), {"--redirect", r});
    // argv and out are captured by copy, so the callback does not depend on this call's locals.
    auto host = FarHost::start(h, [argv, out] {
        auto node = Spawned::start(argv, {}, out);
        if (!node) return;
        waitForStop();
    });
    if (!host) {
        ADD_FAILURE() << host.error().message;
        return nullptr;
    }
    if (!waitPort(443, 5000, farNodeAddress(o.index))) {
        ADD_FAILURE() << "node " << o.name << " did not start: " << readFile(out);
        return nullptr;
    }
    return std::move(*host);
}

Status bridgeFarNodes(int n) {
    const std::string ip = "/usr/sbin/ip";
    if (auto st = runTool({ip, "link", "add", "en0", "type", "bridge"}); !st) return st;
    for (int i = 0; i < n; ++i) {
        const std::string port = "up" + std::to_string(i);
        // The address leaves the port before en0 gets it, so two interfaces do not claim the same
        // subnet.
        if (auto st = runTool({ip, "addr", "flush", "dev", port}); !st) return st;
        if (auto st = runTool({ip, "link", "set", port, "master", "en0"}); !st) return st;
    }
    for (int i = 0; i < n; ++i)
        if (auto st = runTool({ip, "addr", "add", farUplinkAddress(i) + "/24", "dev", "en0"}); !st) return st;
    return runTool({ip, "link", "set", "en0", "up"});
}

}  // namespace velor::test
