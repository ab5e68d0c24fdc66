// The route cache (credentials/<uid>.center-route), which the system service
// reads as root before it relays a user's provider call.
#include "common/json_reader.h"
#include "fuzz/target.h"
#include "helper/account/center_relay.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(center_route) {
    auto cache = decodeCenterRoute(input);
    if (!cache) return;
    // What the service reads it writes back exactly.
    auto text = encodeCenterRoute(*cache);
    fuzz::check(text.has_value(), "a decoded route cache encodes");
    fuzz::check(text->size() <= kMaxCenterRouteFile || input.size() > kMaxCenterRouteFile / 2,
                "a small cache grows past the file's bound");
    auto again = decodeCenterRoute(*text);
    fuzz::check(again.has_value(), "an encoded route cache decodes");
    fuzz::check(again->Owner == cache->Owner && again->Binding == cache->Binding && again->Serial == cache->Serial &&
                    again->SavedAt == cache->SavedAt && again->Pending == cache->Pending &&
                    again->Channel == cache->Channel,
                "a route cache survives its file form");
}

}  // namespace
}  // namespace velor
