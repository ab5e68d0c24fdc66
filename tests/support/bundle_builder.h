// Test bundles: an application bundle laid out in a temporary folder, as the
// build lays out build/bin/velor.bundle, with a helper of the test's choice
// in its resources (by default the recording fake-helper).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/paths.h"

namespace velor::test {

struct TestBundleOptions {
    std::optional<std::string> identifier = std::string("org.velor.test");  // absent: Info.json names none
    std::optional<std::string> version = std::string("100");                // absent: Info.json names none
    std::string helper = binDir() + "/fake-helper";  // linked as Resources/helper; empty: no helper file
    std::string netcore = binDir() + "/netcore";     // linked as Resources/netcore
    std::string channelsJSON = "{\"channels\": []}\n";
};

class TestBundle {
public:
    explicit TestBundle(TestBundleOptions options = {});
    const std::string& folder() const { return folder_; }
    std::string resource(const std::string& name) const { return folder_ + "/Resources/" + name; }

    // What the fake helper recorded, one JSON object per line.
    std::vector<nlohmann::json> records() const;
    // The arguments of its starts, in order.
    std::vector<std::vector<std::string>> starts() const;
    // The signals it noted ("TERM", ...), in order.
    std::vector<std::string> receivedSignals() const;
    // Steps for the fake helper to serve on the control socket (raw replies).
    void serve(const nlohmann::json& steps) const;

private:
    TempDir dir_;
    std::string folder_;
};

}  // namespace velor::test
