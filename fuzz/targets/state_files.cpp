// The service's own state files: protection.json and owner.json.
#include <string>

#include "fuzz/target.h"
#include "helper/owner.h"
#include "helper/tunnel/pf_rules.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(state_files) {
    if (auto s = decodeProtectionState(input)) {
        // Compares decoded values, not text, since the input may be spaced or ordered differently.
        auto again = decodeProtectionState(encodeProtectionState(*s));
        fuzz::check(again.has_value() && *again == *s, "a protection state survives its file form");
    }
    if (auto uid = decodeDaemonOwner(input)) {
        fuzz::check(*uid != 0, "no owner is root");
        // The file form is written by hand here: uid 501 gives {"uid":501}, which must decode to
        // 501 again.
        auto again = decodeDaemonOwner("{\"uid\":" + std::to_string(*uid) + "}");
        fuzz::check(again.has_value() && *again == *uid, "an owner survives its file form");
    }
}

}  // namespace
}  // namespace velor
