// The application's own login item (it opens at login), as the system's
// service-management facility keeps it, behind a port. The stand-in of this
// machine is in standin/login_item.h.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace velor::app {

// The Mac's status values, in its numbering.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class LoginItemPort {
public:
    virtual ~LoginItemPort() = default;
    virtual LoginItemStatus status() = 0;
    // Registers (on) or unregisters (off) the item; the system's error.
    virtual velor::Status setRegistered(bool on) = 0;
};

// The application's item as the system keeps it (on this machine, the stand-in's).
std::shared_ptr<LoginItemPort> systemLoginItem(const std::string& identifier);

}  // namespace velor::app
