// A packet filter in memory, standing in for pfctl in tests of the guard that
// run inside the test process.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "helper/tunnel/guard.h"

namespace velor::test {

// Driven through the guard's pfctl runner; remembers every call.
struct FakePF {
    std::string mainRuleset = "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n";
    std::string anchors = "200.AirDrop\n";
    std::string interfaces = "lo0 (skip)\nen0\n";
    std::string anchor;  // rules loaded into com.apple/000.Velor
    std::set<std::string> tokens;
    int nextToken = 1000;
    int stateFlushes = 0;
    std::string failOn;  // a call (its arguments joined by blanks) that fails
    std::vector<std::string> calls;

    PfRunner runner() {
        return [this](const std::string& input, const std::vector<std::string>& args) -> Result<std::string> {
            std::string joined;
            for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
            calls.push_back(joined);
            if (!failOn.empty() && joined == failOn) return fail("PF: exit status 1");
            if (joined == "-sr") return mainRuleset;
            if (joined == "-a com.apple -s Anchors") return anchors;
            if (joined == "-s Interfaces -v") return interfaces;
            if (joined == "-n -a com.apple/000.Velor -f -") return std::string();
            if (joined == "-a com.apple/000.Velor -f -") {
                anchor = input;
                return std::string();
            }
            if (joined == "-E") {
                std::string t = std::to_string(nextToken++);
                tokens.insert(t);
                return "pf enabled\nToken : " + t + "\n";
            }
            if (joined == "-F states") {
                ++stateFlushes;
                return std::string("0 states cleared\n");
            }
            if (args.size() == 2 && args[0] == "-X") {
                if (!tokens.erase(args[1])) return fail("PF: exit status 1");
                return std::string("pf disabled\n");
            }
            return fail("PF: exit status 64");
        };
    }
};

}  // namespace velor::test
