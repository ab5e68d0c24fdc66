// This machine's answers to the application's ports of the system.
#include "app/platform/standin/desktop.h"
#include "app/platform/standin/login_item.h"
#include "app/platform/standin/notifications.h"

namespace velor::app {

std::shared_ptr<LoginItemPort> systemLoginItem(const std::string& identifier) {
    return std::make_shared<SimLoginItem>(identifier);
}

std::shared_ptr<RevealPort> systemReveal() { return std::make_shared<SimReveal>(); }

std::shared_ptr<HostNamePort> systemHostName() { return std::make_shared<SimHostName>(); }

// Each call starts another centre with its own worker thread, all on the same file of the
// simulated home; the file's lock keeps their changes apart. Callers wanting one centre must share
// the pointer.
std::shared_ptr<NotificationCenter> systemNotificationCenter() { return std::make_shared<SimNotificationCenter>(); }

}  // namespace velor::app
