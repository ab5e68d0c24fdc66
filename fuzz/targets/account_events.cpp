// The account-event line parser, fed whatever a node's stream may carry, in
// slices of every size.
#include <algorithm>
#include <string>

#include "fuzz/target.h"
#include "helper/account/events.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(account_events) {
    if (input.empty()) return;
    // The first byte, 0 to 255, sets the largest read, 1 to 256 bytes, so a slice is never zero.
    const size_t slice = static_cast<unsigned char>(input[0]) + 1u;
    std::string_view rest = input.substr(1);
    std::string last;
    bool revokedSeen = false;
    size_t events = 0;
    Status st = readAccountEvents(
        [&](char* buf, size_t n) -> Result<size_t> {
            // Once rest is used up this gives 0, which tells the parser that the stream has ended.
            size_t take = std::min({n, slice, rest.size()});
            std::copy_n(rest.data(), take, buf);
            rest.remove_prefix(take);
            return take;
        },
        [&](const std::string& id, bool revoked) {
            fuzz::check(!revokedSeen, "nothing is delivered after revoked");
            fuzz::check(!id.empty(), "a delivered event has an id");
            // last starts empty, so the first id passes, having just been checked as not empty.
            fuzz::check(id != last, "the same id is not delivered twice in a row");
            fuzz::check(id.size() <= 16384, "an id fits in one line");
            last = id;
            // Set after the checks, so the revoked event itself passes and only a later one fails.
            revokedSeen = revoked;
            ++events;
        });
    fuzz::check(static_cast<bool>(st) == revokedSeen, "success exactly when revoked ended the stream");
    // For example, 10 bytes of input allow at most 3 events.
    fuzz::check(events <= input.size() / 3, "every event takes input");
}

}  // namespace
}  // namespace velor
