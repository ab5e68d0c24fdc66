// The channel list file and state.json.
#include "common/json_reader.h"
#include "fuzz/target.h"
#include "helper/channels.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(channels) {
    const std::string text(input);
    if (auto cfg = decodeConfig(text)) {
        for (const auto& c : cfg->Channels) {
            // A channel read from the file is written back exactly and reads the same.
            auto exact = encodeChannelExact(c);
            fuzz::check(exact.has_value(), "a decoded channel encodes exactly");
            auto j = readJSON(*exact);
            fuzz::check(j.has_value(), "an encoded channel parses");
            auto back = decodeChannel(*j);
            fuzz::check(back.has_value() && *back == c, "a channel survives its JSON form");
        }
        auto pub = publicChannels(cfg->Channels);
        fuzz::check(pub.size() == cfg->Channels.size(), "one public copy per channel");
        for (const auto& p : pub) fuzz::check(p.Password.empty() && p.UUID.empty(), "public copies carry no credentials");
    }
    State s = decodeState(text);
    std::string once = encodeState(s);
    fuzz::check(encodeState(decodeState(once)) == once, "a state survives its file form");
}

}  // namespace
}  // namespace velor
