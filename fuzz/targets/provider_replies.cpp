// What the provider and its feed hand us: the signed server list (envelope and
// body), the provider profile, the update feed and the update metadata.
#include <chrono>
#include <string>

#include "fuzz/target.h"
#include "helper/account/bootstrap.h"
#include "helper/account/profile.h"
#include "feed/feed.h"
#include "helper/update/updater.h"

namespace velor {
namespace {

// The public half of an Ed25519 key made for this target and thrown away: a
// valid key (not of small order) that nothing is signed with.
const std::string kNoKey = "rPB0GkZgcWybB3u2M0OiVLqclpYK9ZbV1b0vfrZ/If8=";

VELOR_FUZZ_TARGET(provider_replies) {
    // None of these may throw or crash, whatever the bytes; a key that signed
    // nothing never lets an envelope or a feed through.
    if (auto env = decodeSignedBootstrap(input))
        fuzz::check(!verifyBootstrap(*env, 0, {kNoKey}).has_value(), "an envelope verifies without its signer");
    (void)decodeBootstrap(input);
    (void)decodeCenterProfile(input);
    UpdateFeed feed;
    (void)decodeUpdateFeed(input, feed);
    fuzz::check(!verifyAppcastFeed(input, kNoKey).has_value(), "a feed verifies without its signer");
    (void)parseUpdateMetadata(input, kNoKey, 1, SysTime(std::chrono::seconds(1800000000)));
}

}  // namespace
}  // namespace velor
