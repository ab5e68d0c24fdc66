/*
 * Joins the main window to the model: actions are passed straight on, and state is gathered from
 * the model, its account and its update controller into one record. Both senders' signals are
 * chained to a single changed(), which does not tell what moved, so a listener asks for inputs()
 * again. Only a reference to the model is kept, so the model must outlive this object.
 */
#include "app/views/core_source.h"

#include "app/model/app_updates.h"
#include "app/model/core.h"

namespace velor::app {

CoreSource::CoreSource(Core& core, QObject* parent) : MainSource(parent), core_(core) {
    // The QObject:: prefix is needed: this class's own connect(index) hides the inherited
    // function.
    QObject::connect(&core_, &Core::changed, this, &MainSource::changed);
    QObject::connect(&core_.updates(), &AppUpdates::changed, this, &MainSource::changed);
}

MainInputs mainInputs(Core& core) {
    MainInputs in;
    in.status = core.status();
    in.busy = core.busy();
    in.helperChecking = core.helperChecking();
    in.parallelVPNs = core.parallelVPNs();
    in.launchAtLogin = core.launchAtLogin();
    in.exporting = core.exporting();
    const AccountStatus& a = core.account();
    in.signedIn = a.signed_in;
    in.subscriptionActive = a.active;
    in.endsAt = a.ends_at;
    const AppUpdates& u = core.updates();
    in.update = u.state();
    in.updateAvailable = u.available();
    in.updateInstalling = u.installing();
    // The flag also travels inside the update state copied above; both come from the same state().
    in.autoUpdate = u.state().auto_update;
    return in;
}

MainInputs CoreSource::inputs() const { return mainInputs(core_); }

void CoreSource::connect(int64_t index) { core_.connect(index); }
void CoreSource::disconnect() { core_.disconnect(); }
void CoreSource::install() { core_.install(); }
void CoreSource::selectManually() { core_.selectManually(); }
void CoreSource::showAccount() { core_.setShowAccount(true); }
void CoreSource::setLaunchAtLogin(bool on) { core_.setLaunchAtLogin(on); }
void CoreSource::setAutoconnect(bool on) { core_.setAutoconnect(on); }
void CoreSource::exportLogs() { core_.exportLogs(); }
void CoreSource::clearLogs() { core_.clearLogs(); }
void CoreSource::checkUpdates() { core_.checkUpdates(); }
// Goes to the update controller directly, while the manual check above goes through the model.
void CoreSource::setAutomaticUpdates(bool on) { core_.updates().setAutomatic(on); }

}  // namespace velor::app
