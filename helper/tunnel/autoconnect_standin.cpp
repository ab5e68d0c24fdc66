// The start-up connection slot. The retried attempt itself is not built yet:
// startAutoconnect says so in the process log and connects nothing.
#include "helper/tunnel/autoconnect.h"

#include "common/proclog.h"
#include "helper/app.h"

namespace velor {

void startAutoconnect(App&) { logLine("автоподключение при запуске пока недоступно: канал не подключён"); }

void cancelStartupConnection(App& app) {
    std::function<void()> cancel;
    {
        std::lock_guard lk(app.mu);
        cancel.swap(app.startupCancel);
        app.startupNotify.reset();
    }
    if (cancel) cancel();
}

}  // namespace velor
