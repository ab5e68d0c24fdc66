// update-intent.json, which the user helper of the next build reads to take
// over the connection across an application update.
#include <chrono>
#include <cstdint>

#include "fuzz/target.h"
#include "helper/update/intent.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(update_intent) {
    auto in = decodeUpdateIntent(input);
    if (!in) return;
    auto again = decodeUpdateIntent(encodeUpdateIntent(*in));
    fuzz::check(again.has_value(), "an encoded intent decodes");
    fuzz::check(again->Running == in->Running && again->Build == in->Build && again->UID == in->UID &&
                    again->Channel == in->Channel && again->Expires == in->Expires,
                "an intent survives its file form");
    // Whatever the file says, an intent holds only for a channel and only
    // within the quarter of an hour before its expiry.
    const int64_t at = 1'800'000'000;
    const SysTime t = SysTime(std::chrono::seconds(at));
    if (validUpdateIntent(*in, in->Build, in->UID, t))
        fuzz::check(!in->Channel.empty() && in->Expires > at && in->Expires <= at + 900, "an intent held too long");
    if (in->Build < INT64_MAX)
        fuzz::check(!validUpdateIntent(*in, in->Build + 1, in->UID, t), "an intent of another build holds");
}

}  // namespace
}  // namespace velor
