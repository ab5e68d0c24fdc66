// What the application reads from the user helper's control socket: GET
// /status, POST /check, GET /account/status and GET /updates/status. A user
// helper of another build, or a process listening in its place, can answer
// anything; the application must keep what it had, never crash.
#include "app/client/account_status.h"
#include "app/client/status.h"
#include "app/model/client_update_state.h"
#include "common/json_reader.h"
#include "fuzz/target.h"

namespace velor {
namespace {

VELOR_FUZZ_TARGET(app_replies) {
    // A decoder accepts only a document the bounded reader accepts, so nothing
    // nested past its limit or not JSON at all reaches the model.
    const bool document = readJSON(input).has_value();
    fuzz::check(!app::decodeStatus(input) || document, "a status decoded from what is not a bounded document");
    fuzz::check(!app::decodeSpeedCheck(input) || document, "a check reply decoded from what is not a document");
    fuzz::check(!app::decodeAccountStatus(input) || document, "an account status decoded from what is not a document");
    auto update = app::decodeClientUpdateState(input);
    fuzz::check(!update || document, "an update status decoded from what is not a document");
    // No build offered is never an update, whatever the own build.
    if (update && update->target_build <= 0)
        fuzz::check(!update->available(-1) && update->notificationBuild(-1) == 0, "build 0 offered as an update");
}

}  // namespace
}  // namespace velor
