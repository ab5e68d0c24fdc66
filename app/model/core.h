// Core: the application's one model object. It holds what the windows, the
// status item and its menu show (the user helper's last status, the account
// state, the busy and progress flags, the other connected VPN services, the
// login item), owns the user helper child, the two periodic timers and the
// update controller, and is every view's path to the control socket.
//
// Threads. Everything here is called, read and written on the main thread,
// which is also the only writer. Requests run on a thread per exchange, the
// VPN scan on a serial queue of its own; their results enter only through
// queued calls on the main thread, and one that arrives after the model is
// gone does nothing.
//
// Notifications. changed() follows every assignment of a published value,
// also one that leaves it equal (views redraw from the model).
// showAccountChanged(shown) follows only a real change of showAccount;
// connect to it queued, so a window is shown or hidden after the code that
// flipped the flag has returned.
//
// Views show every text taken from a reply (status message, channel names,
// VPN names, alert texts) as plain text, never as markup.
#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/client/account_status.h"
#include "app/client/helper_socket.h"
#include "app/client/status.h"
#include "app/platform/bundle.h"
#include "app/platform/update_framework.h"
#include "platform/platform.h"

class QTimer;

namespace velor::app {

class AlertPort;
class AppUpdates;
class ChildLauncher;
class ChildProcess;
class HostNamePort;
class LoginItemPort;
class MainThreadGate;
class NotificationCenter;
class PanelPort;
class RevealPort;
class SerialQueue;
class SystemLogPort;
class Transport;

// The delays of the model; tests shorten them.
struct CoreDelays {
    std::chrono::milliseconds helperCheck{5000};     // launch -> helperChecking false
    std::chrono::milliseconds statusInterval{1000};  // status and account polls
    std::chrono::milliseconds scanInterval{3000};    // parallel-VPN scans
};

// Runs one of the system's tools (platform::runTool on this machine).
using ToolRunner = std::function<Result<platform::ToolOutput>(const platform::ToolRun&)>;

// What the model needs of the Mac. Every port must be set (but for the
// notification centre and the update framework, see below); the shell gives
// the real ones, tests fakes.
struct CorePorts {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<AlertPort> alerts;
    std::shared_ptr<PanelPort> panels;
    std::shared_ptr<LoginItemPort> loginItem;
    std::shared_ptr<RevealPort> reveal;
    std::shared_ptr<SystemLogPort> systemLog;
    std::shared_ptr<HostNamePort> hostName;
    std::shared_ptr<ChildLauncher> launcher;
    // The system's notification centre, for the required-update notification;
    // none: nothing is posted.
    std::shared_ptr<NotificationCenter> notifications;
    // Makes the update framework's standard controller; empty in a build
    // without a framework (offered update checks then fail).
    framework::ControllerFactory updateFramework;
    ToolRunner runTool;
    // The application bundle; absent when it cannot be read (then there is no
    // resource folder, no identifier and build 0).
    std::optional<Bundle> bundle;
    // The application's own command line, program name first, as it was
    // before the application object took its options out.
    std::vector<std::string> arguments;
    CoreDelays delays;
};

// The machine's own ports, with the given alerts and panels (the shell's
// widgets), transport and bundle.
CorePorts standardCorePorts(std::shared_ptr<AlertPort> alerts, std::shared_ptr<PanelPort> panels,
                            std::optional<Bundle> bundle, std::vector<std::string> arguments);

using StringMap = std::map<std::string, std::string>;

// One call of an account route.
struct AccountCall {
    std::string method = "POST";
    std::string path = {};   // the route with any query
    StringMap body = {};     // sent as a JSON object of strings
    StringMap headers = {};  // extra header lines ("X-Pair-Secret")
};

// The reply's top-level JSON object (absent when it has none) and the error
// text, which is absent exactly when the status was 200.
using AccountDone = std::function<void(std::optional<nlohmann::json> reply, std::optional<std::string> error)>;

class Core : public QObject {
    Q_OBJECT
public:
    explicit Core(CorePorts ports, QObject* parent = nullptr);
    ~Core() override;  // neither ends the user helper nor waits for it

    // --- published values ---
    const Status& status() const { return status_; }
    const std::vector<std::string>& parallelVPNs() const { return parallelVPNs_; }
    bool helperChecking() const { return helperChecking_; }
    bool busy() const { return busy_; }
    const AccountStatus& account() const { return account_; }
    bool showAccount() const { return showAccount_; }
    bool checking() const { return checking_; }
    const std::optional<SpeedCheckResult>& checkResult() const { return checkResult_; }
    const std::optional<std::chrono::system_clock::time_point>& checkedAt() const { return checkedAt_; }
    const std::string& checkError() const { return checkError_; }
    bool exporting() const { return exporting_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    // The computer's name as sign-in and pairing requests send it; "Mac" when
    // the system gives none.
    std::string hostName() const;
    // The update controller, for the life of the model.
    AppUpdates& updates() { return *updates_; }

    // The account window's badge and close controls.
    void setShowAccount(bool shown);

    // --- life cycle ---
    // Starts the user helper from the bundle's resources, one VPN scan, the
    // scan timer and the status timer; once. Without a resource folder it
    // does nothing.
    void launch();
    // Stops both timers and sends the user helper SIGTERM (when it started).
    void shutdown();
    // The user helper child, once launched (started or not).
    const ChildProcess* helperProcess() const { return helper_.get(); }

    // --- polls ---
    // GET /account/status (5 s); a body that decodes replaces account,
    // whatever the status code, unless the reply of a later request has
    // already been applied. The status polls (and the install's follow-up)
    // count the same way among themselves.
    void refreshAccount();

    // --- control actions; failures end in a modal alert ---
    // POST /connect (20 s), with "?i=<index>" when the status allows picking a server.
    void connect(int64_t index);
    // POST /autoconnect/cancel (5 s), reply ignored.
    void selectManually();
    // POST /autoconnect?on=1|0 (20 s).
    void setAutoconnect(bool on);
    // POST /install (180 s), then GET /status (10 s).
    void install();
    // POST /stop (30 s); success is exactly 200.
    void disconnect();
    // POST /stop (5 s) on the calling thread, reply ignored.
    void disconnectAndWait();
    // After a confirmation: POST /protection?on=1|0 (90 s); success is 204.
    void setProtection(bool on);
    // POST /check (25 s) when no check or action is in flight and the status
    // runs with no wait; the outcome lands in checkResult/checkedAt/checkError.
    void check();
    // The update controller's manual check.
    void checkUpdates();
    // Registers or unregisters the login item; launchAtLogin follows the
    // system's status afterwards.
    void setLaunchAtLogin(bool on);

    // --- logs ---
    // Save panel, then POST /export?to=<path> (60 s); the archive is revealed.
    void exportLogs();
    // Confirmation, then POST /clear-logs (20 s); success is 204.
    void clearLogs();

    // --- account calls ---
    // Any account route (90 s). done runs once, on the main thread, after an
    // account-status poll has been started. Several may be in flight; a
    // caller that must ignore a late completion does so itself.
    void accountRequest(AccountCall call, AccountDone done);
    // The account window's calls, each one route through accountRequest.
    // GET /account/cabinet
    void loadCabinet(AccountDone done);
    // DELETE /account/devices/<id>, the id one path segment
    void removeDevice(const std::string& deviceId, AccountDone done);
    // POST /account/logout
    void logOut(AccountDone done);
    // POST /account/keychain/retry
    void retryKeychain(AccountDone done);
    // POST /account/pair/device-code/inspect {"code"}
    void inspectDeviceCode(const std::string& code, AccountDone done);
    // POST /account/pair/device-code/approve {"code", "request_id"}
    void approveDeviceCode(const std::string& code, const std::string& requestId, AccountDone done);
    // POST /account/pair/requests {"name": this Mac's name, "platform": "macOS"}
    void requestPairing(AccountDone done);
    // GET /account/pair/status?id=<id> with the pairing's X-Pair-Secret
    void pairingStatus(const std::string& requestId, const std::string& secret, AccountDone done);
    // POST /account/auth/request {"email"}
    void requestEmailCode(const std::string& email, AccountDone done);
    // POST /account/auth/verify {"challenge_id", "code", "name", "platform": "macOS"}
    void verifyEmailCode(const std::string& challengeId, const std::string& code, const std::string& name,
                         AccountDone done);
    // A velor:// sign-in link: POST /account/auth/verify; a failure shows "Не удалось войти"
    // with deviceAccessExplanation of the error.
    void receiveAuthLink(const std::string& url);
    // Folder picker, then POST /account/bootstrap {"path": folder}; done gets
    // the error text (none on success) and is not called when cancelled.
    void importBootstrap(std::function<void(std::optional<std::string> error)> done);
    // POST /diagnostics/action {"action": name} (3 s); the reply is ignored.
    void recordAction(const std::string& action);
    // The alert port, for views that open alerts of their own.
    AlertPort& alerts() const { return *ports_.alerts; }

signals:
    void changed();
    void showAccountChanged(bool shown);

private:
    template <class T>
    void publish(T& field, T value);
    // True, and the reply counted as applied, when the request numbered sent
    // went out after the one whose reply was applied last: replies end in any
    // order, and a slow one may carry an older state than the one shown.
    static bool newest(uint64_t& applied, uint64_t sent);

    void refresh();
    void refreshParallelVPNs();
    void post(const std::string& path, const std::string& query, double timeout);
    void installFollowUp();
    void showActionError(const std::string& title, const std::optional<HelperReply>& reply);
    void receiveCheck(const std::optional<HelperReply>& reply);
    void send(HelperRequest request, std::function<void(std::optional<HelperReply>)> onMain);

    CorePorts ports_;
    Status status_;
    std::vector<std::string> parallelVPNs_;
    bool helperChecking_ = true;
    bool busy_ = false;
    AccountStatus account_;
    bool showAccount_ = false;
    bool checking_ = false;
    std::optional<SpeedCheckResult> checkResult_;
    std::optional<std::chrono::system_clock::time_point> checkedAt_;
    std::string checkError_;
    bool exporting_ = false;
    bool launchAtLogin_ = false;
    AppUpdates* updates_ = nullptr;  // a child of this object
    std::unique_ptr<ChildProcess> helper_;
    QTimer* timer_ = nullptr;
    QTimer* vpnTimer_ = nullptr;
    // Requests of each poll kind numbered as sent, on the main thread, and the
    // number of the one whose reply was applied last.
    uint64_t accountSent_ = 0, accountApplied_ = 0;
    uint64_t statusSent_ = 0, statusApplied_ = 0;
    bool vpnScanRunning_ = false;
    bool launched_ = false;
    std::unique_ptr<MainThreadGate> gate_;
    std::unique_ptr<SerialQueue> vpnQueue_;
};

}  // namespace velor::app
