// Stands in for the command-socket client until it lands: the version gate over
// the app's command seam; without a seam there is no socket exchange yet, so
// every command fails as against a service that is not installed.
#include "helper/app.h"
#include "helper/connect_daemon.h"

namespace velor {

Result<Reply> daemonCommand(App& app, const Command& cmd) {
    auto call = [&](const Command& c) -> Result<Reply> {
        if (app.daemonRPC) return app.daemonRPC(c);
        return fail("помощник не установлен");
    };
    if (cmd.Op != "status") {
        Command status;
        status.Op = "status";
        auto st = call(status);
        if (!st) return st.error();
        if (st->Version != kProtocolVersion) return fail("обновите системный помощник перед управлением соединением");
    }
    return call(cmd);
}

}  // namespace velor
