// The guard's rule text from channel values, whatever the channel check said:
// the input's lines become a channel's server and port ranges.
#include <cctype>

#include "common/text.h"
#include "fuzz/target.h"
#include "helper/tunnel/center_link.h"
#include "helper/tunnel/pf_rules.h"

namespace velor {
namespace {

bool portListText(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isdigit(c) && c != ':' && c != ',' && c != ' ') return false;
    return true;
}

VELOR_FUZZ_TARGET(pf_rules) {
    static const bool unchecked = [] {
        centerLink().validateCenterChannel = nullptr;  // the rules must not rest on the check
        return true;
    }();
    (void)unchecked;
    auto lines = split(input, '\n');
    Channel c;
    c.Type = "quic";
    c.Server = lines.empty() ? std::string() : lines[0];
    c.Port = 443;
    for (size_t i = 1; i < lines.size() && i <= 8; ++i) c.ServerPorts.push_back(lines[i]);
    auto rules = protectionRules({c}, false);
    if (!rules) return;
    // One channel: loopback, its two lines, the four fixed ones.
    auto got = split(*rules, '\n');
    fuzz::check(got.size() == 8 && got.back().empty(), "one pair of lines per channel");
    for (size_t i : {size_t(1), size_t(2)}) {
        const std::string& line = got[i];
        auto open = line.find("port { ");
        auto close = line.find(" } no state");
        fuzz::check(open != std::string::npos && close != std::string::npos && close > open,
                    "ports sit inside their braces");
        fuzz::check(portListText(std::string_view(line).substr(open + 7, close - open - 7)),
                    "port lists hold numbers only");
    }
}

}  // namespace
}  // namespace velor
