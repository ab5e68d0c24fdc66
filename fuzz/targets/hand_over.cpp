// The instance channel's hand-over, as the running copy of the application
// reads it from a second copy.
#include <string>

#include "app/platform/instance_channel.h"
#include "fuzz/target.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(hand_over) {
    auto m = app::decodeHandOver(std::string(input));
    if (!m) return;
    fuzz::check(m->urls.size() <= app::kMaxHandedURLs, "more links than a hand-over carries");
    // A sender passing the same links on writes what the server reads back:
    // within the bound, every link in its order while they fit.
    const std::string wire = app::encodeHandOver(m->identifier, m->urls);
    auto again = app::decodeHandOver(wire);
    fuzz::check(again.has_value(), "an encoded hand-over decodes");
    fuzz::check(again->identifier == m->identifier, "the identifier survives");
    size_t at = 0;
    for (const auto& u : again->urls) {
        while (at < m->urls.size() && m->urls[at] != u) ++at;
        fuzz::check(at < m->urls.size(), "a link that was not given, or out of order");
        ++at;
    }
    if (again->urls.size() < m->urls.size())
        fuzz::check(wire.size() <= app::kMaxHandOverBytes || again->urls.empty(), "links dropped yet past the bound");
    if (input.size() < app::kMaxHandOverBytes)
        fuzz::check(again->urls == m->urls, "links of a message within the bound dropped");
}

}  // namespace
}  // namespace velor
