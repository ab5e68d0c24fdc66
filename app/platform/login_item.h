// The application's own login item (it opens at login), as the system's
// service-management facility keeps it, behind a port. The stand-in of this
// machine keeps it in the simulated home (sim_home.h) with the four statuses
// of the Mac, and lets tests make the system ask for approval or refuse a
// registration.
#pragma once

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

// What the simulated Mac keeps for one application's login item, in
// "<home>/.macsim/login-items.json" under its bundle identifier.
struct SimLoginItemRecord {
    LoginItemStatus status = LoginItemStatus::notRegistered;
    bool needsApproval = false;   // a registration leaves the item waiting for the user's approval
    std::string registerError;    // when set, a registration fails with this text and changes nothing
    std::string unregisterError;  // likewise for unregistering
    bool operator==(const SimLoginItemRecord&) const = default;
};

class SimLoginItem : public LoginItemPort {
public:
    explicit SimLoginItem(std::string identifier) : identifier_(std::move(identifier)) {}
    // An unreadable record counts as an item the system cannot find.
    LoginItemStatus status() override;
    velor::Status setRegistered(bool on) override;

    // The record as stored (the default one when there is none), and its
    // replacement; for tests and the demo.
    static Result<SimLoginItemRecord> read(const std::string& identifier);
    static velor::Status write(const std::string& identifier, const SimLoginItemRecord& record);

private:
    std::string identifier_;
};

}  // namespace velor::app
