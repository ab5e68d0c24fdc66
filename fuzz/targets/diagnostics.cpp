// What diagnostics read from outside: the queue file left by an earlier run
// (first byte even) and ioreg's property list (first byte odd).
#include <string>

#include "fuzz/target.h"
#include "helper/account/diagnostics.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(diagnostics) {
    if (input.empty()) return;
    std::string_view rest = input.substr(1);
    if ((static_cast<unsigned char>(input[0]) & 1) == 0) {
        auto disk = decodeDiagnosticDisk(rest);
        if (!disk) return;
        // What decodes encodes again and decodes to the same.
        auto again = decodeDiagnosticDisk(encodeDiagnosticDisk(*disk));
        fuzz::check(static_cast<bool>(again), "an encoded queue decodes");
        fuzz::check(again->owner == disk->owner && again->events == disk->events, "the queue survives a round trip");
        return;
    }
    auto uuid = hardwareUUIDFromIOReg(rest);
    if (!uuid) return;
    fuzz::check(uuid->size() == 16, "a hardware UUID is 16 bytes");
    fuzz::check(*uuid != std::string(16, '\0') && *uuid != std::string(16, '\xff'), "an unusable UUID is refused");
}

}  // namespace
}  // namespace velor
