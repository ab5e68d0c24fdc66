// The stand-in of this machine for the login item: the simulated home
// (sim_home.h) keeps it with the four statuses of the Mac, and tests can make
// the system ask for approval or refuse a registration.
#pragma once

#include <string>

#include "app/platform/login_item.h"
#include "common/result.h"

namespace velor::app {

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
