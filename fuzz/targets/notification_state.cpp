// The notification centre's state file of the simulated home, which the
// stand-in reads before every change and which tests and the simulated user
// write as well.
#include "app/platform/standin/notifications.h"
#include "fuzz/scratch.h"
#include "fuzz/target.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(notification_state) {
    static const fuzz::ScratchFolder scratch;
    const std::string path = scratch / "notifications.json";
    fuzz::writeScratchFile(path, input);
    auto r = app::SimNotificationCenter::read(path);
    if (!r) {
        // A file the centre cannot read it never overwrites.
        fuzz::check(!app::SimNotificationCenter::setGrant(path, true), "a change over an unreadable file");
        return;
    }
    // A change of the user's side keeps everything else as it was read.
    fuzz::check(static_cast<bool>(app::SimNotificationCenter::setGrant(path, !r->grant)), "a readable file changes");
    auto back = app::SimNotificationCenter::read(path);
    fuzz::check(back.has_value(), "a written record reads");
    fuzz::check(back->grant == !r->grant, "the answer was changed");
    back->grant = r->grant;
    fuzz::check(back->categories == r->categories && back->authorizationRequests == r->authorizationRequests &&
                    back->pending == r->pending && back->delivered == r->delivered && back->added == r->added &&
                    back->responses == r->responses && back->completed == r->completed,
                "a record survives its file form");
}

}  // namespace
}  // namespace velor
