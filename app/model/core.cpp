/*
 * Starts the helper child, polls it on timers and turns its replies into the values the views
 * read. A request is numbered or flagged on the main thread, goes out through the transport and
 * comes back through a gate poster, after which publish stores the result and emits changed().
 * Actions such as connecting and stopping hold busy_ while they run and then poll again, so the
 * display follows the helper's own status. Sign-in, pairing and device calls pass through
 * accountRequest, which leaves judging the result to the caller's completion.
 */
#include "app/model/core.h"

#include <QString>
#include <QTimer>

#include <ctime>

#include "app/client/transport.h"
#include "app/model/access_errors.h"
#include "app/model/app_updates.h"
#include "app/model/core_rules.h"
#include "app/model/main_thread.h"
#include "app/model/serial_queue.h"
#include "app/platform/alerts.h"
#include "app/platform/child_process.h"
#include "app/platform/desktop.h"
#include "app/platform/login_item.h"
#include "app/platform/notifications.h"
#include "app/platform/panels.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace velor::app {
namespace {

constexpr double kPollTimeout = 5;
constexpr double kConnectTimeout = 20;
constexpr double kCancelTimeout = 5;
constexpr double kAutoconnectTimeout = 20;
constexpr double kInstallTimeout = 180;
constexpr double kFollowUpTimeout = 10;
constexpr double kHelperStopTimeout = 30;
constexpr double kStopAndWaitTimeout = 5;
constexpr double kProtectionTimeout = 90;
constexpr double kCheckTimeout = 25;
constexpr double kExportTimeout = 60;
constexpr double kClearTimeout = 20;
constexpr double kAccountTimeout = 90;
constexpr double kActionEventTimeout = 3;

constexpr auto kScanLimit = std::chrono::seconds(2);
// The listing of a Mac's connection services is a few lines; output far past
// that is not parsed.
constexpr size_t kMaxScanOutput = 1024 * 1024;

// A JSON object of strings, compact; empty when it cannot be encoded (text
// that is not UTF-8).
std::string stringObject(const StringMap& m) {
    // dump() throws on a string that is not valid UTF-8. The caller then gets an empty body
    // instead of an exception, whereas an empty map gives "{}".
    try {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, v] : m) o[k] = v;
        return o.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

// The value of "path" when the body is a JSON object of strings only.
std::optional<std::string> exportedPath(const std::string& body) {
    auto j = readJSON(body);
    if (!j || !j->is_object()) return std::nullopt;
    for (const auto& [k, v] : j->items())
        if (!v.is_string()) return std::nullopt;
    auto it = j->find("path");
    if (it == j->end()) return std::nullopt;
    return it->get<std::string>();
}

QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

CorePorts standardCorePorts(std::shared_ptr<AlertPort> alerts, std::shared_ptr<PanelPort> panels,
                            std::optional<Bundle> bundle, std::vector<std::string> arguments) {
    CorePorts p;
    p.transport = std::make_shared<SocketTransport>();
    p.alerts = std::move(alerts);
    p.panels = std::move(panels);
    // Reads the bundle, so it has to stay ahead of the line that moves bundle into p.
    p.loginItem = systemLoginItem(bundle ? bundle->identifierOrFallback() : kFallbackBundleIdentifier);
    p.reveal = systemReveal();
    p.systemLog = std::make_shared<StderrSystemLog>();
    p.hostName = systemHostName();
    p.launcher = std::make_shared<SpawnLauncher>();
    p.notifications = systemNotificationCenter();
    // p.updateFramework is the shell's to set (it knows the executable and
    // its key); without one, offered checks fail as failed prepares do.
    p.runTool = platform::runTool;
    p.bundle = std::move(bundle);
    p.arguments = std::move(arguments);
    return p;
}

Core::Core(CorePorts ports, QObject* parent)
    : QObject(parent),
      ports_(std::move(ports)),
      status_(std::vector<std::string>{}, false),
      gate_(std::make_unique<MainThreadGate>(this)),
      vpnQueue_(std::make_unique<SerialQueue>("velor.parallel-vpn")) {
    // Read once, here: only the enabled status counts as on.
    launchAtLogin_ = ports_.loginItem->status() == LoginItemStatus::enabled;
    // Takes the ports from ports_, because the constructor's parameter has already been moved
    // from. Passing this as the parent leaves the deletion to Qt.
    updates_ = new AppUpdates(ports_.transport, ports_.alerts, ports_.bundle ? ports_.bundle->version : "",
                              ports_.notifications, ports_.updateFramework, this);
}

// Closes the gate while the members still exist. Replies under way carry this in their posted
// steps, and the gate is what keeps such a step from running on a destroyed model.
Core::~Core() { gate_->close(); }

// Assigns before emitting, so a directly connected slot already reads the new value. When several
// fields are published in a row, such a slot sees the later ones still old. T is deduced from both
// arguments, so their types must match exactly; that is why callers wrap texts in std::string and
// results in std::optional.
template <class T>
void Core::publish(T& field, T value) {
    field = std::move(value);
    emit changed();
}

// With requests 4 and 5 under way, reply 5 sets applied to 5 and reply 4 is then refused. Counters
// are raised before use, so the first request is number 1 and passes against the initial 0.
bool Core::newest(uint64_t& applied, uint64_t sent) {
    if (sent <= applied) return false;
    applied = sent;
    return true;
}

std::string Core::hostName() const {
    std::string n = ports_.hostName->name();
    return n.empty() ? "Mac" : n;
}

void Core::setShowAccount(bool shown) {
    bool was = showAccount_;
    publish(showAccount_, shown);
    if (was != shown) emit showAccountChanged(shown);
}

// Sends a request whose handler may use the model's fields: the reply is posted to the main thread
// before onMain runs. The poster is captured by value, so the transport's thread need not touch
// gate_.
void Core::send(HelperRequest request, std::function<void(std::optional<HelperReply>)> onMain) {
    Poster post = gate_->poster();
    ports_.transport->send(std::move(request), [post, onMain = std::move(onMain)](std::optional<HelperReply> r) {
        post([onMain, r = std::move(r)] { onMain(r); });
    });
}

// --- life cycle ---

void Core::launch() {
    // Once: a second launch would start a second helper and double the timers.
    if (launched_ || !ports_.bundle) return;
    launched_ = true;
    const Bundle& b = *ports_.bundle;
    std::vector<std::string> args = {"-defaults", b.resource("channels.json"), "-engine", b.resource("netcore")};
    for (auto& a : restoreChannelArguments(ports_.arguments)) args.push_back(std::move(a));
    // A failure to start is not reported: the polls then find nobody.
    helper_ = ports_.launcher->start(b.resource("helper"), args);

    // Ends the checking state even if no reply ever comes; a poll that finds a helper, current or
    // outdated, ends it sooner.
    QTimer::singleShot(ports_.delays.helperCheck, this, [this] { publish(helperChecking_, false); });
    // The timers first fire after a full interval. The scan is therefore run once by hand, while
    // the first status poll comes one statusInterval after launch.
    refreshParallelVPNs();
    vpnTimer_ = new QTimer(this);
    QObject::connect(vpnTimer_, &QTimer::timeout, this, [this] { refreshParallelVPNs(); });
    vpnTimer_->start(ports_.delays.scanInterval);
    timer_ = new QTimer(this);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    timer_->start(ports_.delays.statusInterval);
}

// The timer pointers are null when launch() did nothing, for instance without a bundle. The helper
// is told to end but not waited for.
void Core::shutdown() {
    if (vpnTimer_) vpnTimer_->stop();
    if (timer_) timer_->stop();
    if (helper_ && helper_->started()) helper_->terminate();
}

// --- polls ---

void Core::refresh() {
    refreshAccount();
    Poster post = gate_->poster();
    const uint64_t sent = ++statusSent_;
    // This callback does not run on the main thread: it decodes and merely carries this into the
    // posted step. A failed poll changes nothing, so the last good status stays on display.
    ports_.transport->send({"GET", "/status", kPollTimeout}, [this, post, sent](std::optional<HelperReply> r) {
        if (!r || r->status != 200) return;
        auto decoded = decodeStatus(r->body);
        if (!decoded) return;
        // One step on the main thread: no view sees the status without its helperChecking.
        post([this, sent, s = std::move(*decoded)] {
            if (!newest(statusApplied_, sent)) return;
            // Used only to clear helperChecking_: a later status without a helper does not bring
            // the checking state back.
            bool settled = s.helper || s.helper_outdated;
            bool running = s.running;
            publish(status_, s);
            if (settled) publish(helperChecking_, false);
            updates_->poll(running);
        });
    });
}

void Core::refreshAccount() {
    Poster post = gate_->poster();
    const uint64_t sent = ++accountSent_;
    ports_.transport->send({"GET", "/account/status", kPollTimeout}, [this, post, sent](std::optional<HelperReply> r) {
        if (!r) return;
        auto decoded = decodeAccountStatus(r->body);
        if (!decoded) return;
        post([this, sent, a = std::move(*decoded)] {
            if (newest(accountApplied_, sent)) publish(account_, a);
        });
    });
}

void Core::refreshParallelVPNs() {
    // A tick that finds a scan still running does nothing, so scans do not pile up. The flag is
    // read and written on the main thread alone and needs no lock.
    if (vpnScanRunning_) return;
    vpnScanRunning_ = true;
    std::optional<std::string> own = ports_.bundle ? ports_.bundle->identifier : std::nullopt;
    Poster post = gate_->poster();
    vpnQueue_->async([this, post, own, run = ports_.runTool] {
        std::optional<std::vector<std::string>> names;
        auto out = run({"/usr/sbin/scutil", {"--nc", "list"}, std::nullopt, kScanLimit});
        if (out && out->status == 0 && out->out.size() <= kMaxScanOutput) {
            QByteArray text = QString::fromUtf8(out->out.data(), static_cast<qsizetype>(out->out.size())).toUtf8();
            names = connectedVPNNames(std::string_view(text.constData(), static_cast<size_t>(text.size())), own);
        }
        // Posted after a failed scan too; otherwise vpnScanRunning_ would stay true and end
        // scanning for good. Absent names keep the previous list, while an empty list replaces it.
        post([this, names = std::move(names)] {
            vpnScanRunning_ = false;
            if (names) publish(parallelVPNs_, *names);
        });
    });
}

// --- control actions ---

void Core::post(const std::string& path, const std::string& query, double timeout) {
    // A second action is dropped silently while one is in flight. path stays apart from query
    // because the reply handler compares it with "/install"; connect(2) passes "/connect" and,
    // where server selection is allowed, "?i=2".
    if (busy_) return;
    publish(busy_, true);
    send({"POST", path + query, timeout}, [this, path](std::optional<HelperReply> r) {
        bool install = path == "/install";
        if (actionSucceeded(r)) {
            if (install) return installFollowUp();  // busy stays until its status has been judged
            publish(busy_, false);
            refresh();
            return;
        }
        // busy_ is cleared and the poll started before the alert, since runModal returns only
        // after the user has answered.
        publish(busy_, false);
        refresh();
        showActionError(install ? texts::kInstallFailed : texts::kActionFailed, r);
    });
}

// Entered with busy_ still held by post(), so the reply handler releases it first, on every path.
// A successful /install reply is not enough: a status must also report helper as true. The number
// comes from the polls' counter, which orders both kinds of reply against each other.
void Core::installFollowUp() {
    const uint64_t sent = ++statusSent_;
    send({"GET", "/status", kFollowUpTimeout}, [this, sent](std::optional<HelperReply> r) {
        publish(busy_, false);
        if (r && r->status == 200) {
            auto s = decodeStatus(r->body);
            if (s && s->helper) {
                // The service is judged ready by this reply, even when a newer poll's status is already shown.
                if (newest(statusApplied_, sent)) publish(status_, std::move(*s));
                publish(helperChecking_, false);
                refresh();
                return;
            }
        }
        showActionError(texts::kHelperNotReady, r);
        refresh();
    });
}

void Core::showActionError(const std::string& title, const std::optional<HelperReply>& reply) {
    ports_.alerts->runModal({title, actionErrorText(reply), {}});
}

void Core::connect(int64_t index) {
    std::string query = status_.allow_server_selection.value_or(false) ? "?i=" + std::to_string(index) : "";
    post("/connect", query, kConnectTimeout);
}

// Neither tests nor sets busy_, so it can go out while a connect or autoconnect request still
// waits for its reply.
void Core::selectManually() {
    ports_.transport->send({"POST", "/autoconnect/cancel", kCancelTimeout}, [](std::optional<HelperReply>) {});
}

void Core::setAutoconnect(bool on) { post("/autoconnect", on ? "?on=1" : "?on=0", kAutoconnectTimeout); }

void Core::install() { post("/install", "", kInstallTimeout); }

// Unlike post(), does not turn back when busy_ is set, so a stop can be sent while a connect is in
// flight.
void Core::disconnect() {
    publish(busy_, true);
    send({"POST", "/stop", kHelperStopTimeout}, [this](std::optional<HelperReply> r) {
        publish(busy_, false);
        refresh();
        if (r && r->status == 200) return;
        ports_.alerts->runModal({texts::kStopFailed, replyTextOrNoReply(r), {}});
    });
}

void Core::disconnectAndWait() { (void)ports_.transport->roundTrip({"POST", "/stop", kStopAndWaitTimeout}); }

void Core::setProtection(bool on) {
    // The button order carries meaning: runModal returns the position of the chosen button, so the
    // confirming one has to stay first, as 0.
    Alert ask = on ? Alert{texts::kProtectionOnQuestion, texts::kProtectionOnText, {texts::kProtectionOnButton, kCancelButton}}
                   : Alert{texts::kProtectionOffQuestion, texts::kProtectionOffText, {texts::kProtectionOffButton, kCancelButton}};
    if (ports_.alerts->runModal(ask) != 0) return;
    publish(busy_, true);
    send({"POST", on ? "/protection?on=1" : "/protection?on=0", kProtectionTimeout}, [this](std::optional<HelperReply> r) {
        publish(busy_, false);
        refresh();
        if (r && r->status == 204) return;
        ports_.alerts->runModal({texts::kProtectionFailed, replyTextOrNoReply(r), {}});
    });
}

void Core::check() {
    // checking_ is separate from busy_: a running check does not hold up post(), but a running
    // action keeps a check from starting.
    if (checking_ || busy_ || !status_.running || status_.check_wait_ms != 0) return;
    publish(checking_, true);
    publish(checkError_, std::string());
    send({"POST", "/check", kCheckTimeout}, [this](std::optional<HelperReply> r) {
        publish(checking_, false);
        refresh();
        receiveCheck(r);
    });
}

// A failure sets checkError_ alone and keeps the earlier result and its time. For a status other
// than 200 the body itself is the message, trimmed, so "wait\n" is shown as "wait".
void Core::receiveCheck(const std::optional<HelperReply>& r) {
    if (!r) return publish(checkError_, std::string(texts::kCheckNoReply));
    if (r->status != 200) {
        if (!validUTF8(r->body)) return publish(checkError_, std::string(texts::kCheckFailed));
        return publish(checkError_, qtext(r->body).trimmed().toStdString());
    }
    auto result = decodeSpeedCheck(r->body);
    if (!result) return publish(checkError_, std::string(texts::kCheckUnreadable));
    publish(checkResult_, std::optional<SpeedCheckResult>(std::move(*result)));
    publish(checkedAt_, std::optional<std::chrono::system_clock::time_point>(std::chrono::system_clock::now()));
    publish(checkError_, std::string());
}

void Core::checkUpdates() { updates_->check(true); }

void Core::setLaunchAtLogin(bool on) {
    velor::Status st = ports_.loginItem->setRegistered(on);
    // A failure goes to the log without an alert. The value is then read back from the system
    // rather than taken from on.
    if (!st) ports_.systemLog->line(texts::kLoginItemLogPrefix + st.error().message);
    // A login item that still waits for the user's approval is off.
    publish(launchAtLogin_, ports_.loginItem->status() == LoginItemStatus::enabled);
}

// --- logs ---

void Core::exportLogs() {
    SavePanel panel{texts::kExportPanelTitle, exportName(std::time(nullptr)), "zip", downloadsFolder()};
    auto chosen = ports_.panels->save(panel);
    if (!chosen) return;
    publish(exporting_, true);
    Poster post = gate_->poster();
    ports_.transport->send({"POST", exportTarget(*chosen), kExportTimeout}, [this, post](std::optional<HelperReply> r) {
        std::optional<std::string> path;
        if (r && r->status == 200) path = exportedPath(r->body);
        std::string error = replyTextOrNoReply(r);
        post([this, path = std::move(path), error = std::move(error)] {
            publish(exporting_, false);
            if (path) return ports_.reveal->reveal(*path);
            ports_.alerts->runModal({texts::kExportFailed, error, {}});
        });
    });
}

void Core::clearLogs() {
    if (ports_.alerts->runModal({texts::kClearQuestion, texts::kClearText, {texts::kClearButton, kCancelButton}}) != 0) return;
    Poster post = gate_->poster();
    ports_.transport->send({"POST", "/clear-logs", kClearTimeout}, [this, post](std::optional<HelperReply> r) {
        if (r && r->status == 204) return;
        post([this, error = replyTextOrNoReply(r)] { ports_.alerts->runModal({texts::kClearFailed, error, {}}); });
    });
}

// --- account calls ---

void Core::accountRequest(AccountCall call, AccountDone done) {
    Poster post = gate_->poster();
    // A call without body entries still sends "{}", GET and DELETE included.
    HelperRequest request(call.method, call.path, kAccountTimeout, stringObject(call.body), call.headers);
    ports_.transport->send(std::move(request), [this, post, done = std::move(done)](std::optional<HelperReply> r) {
        std::optional<nlohmann::json> object;
        std::optional<std::string> error;
        if (!r) {
            error = texts::kNoReply;
        } else {
            // The object and the error are independent. Status 200 with a body that is not a JSON
            // object gives neither; 403 with {"error": "x"} gives the object and "x"; 500 with
            // plain text gives the general error alone. Completions must check the object even
            // without an error.
            auto j = readJSON(r->body);
            if (j && j->is_object()) object = std::move(*j);
            if (r->status != 200) {
                error = texts::kRequestFailed;
                if (object) {
                    auto it = object->find("error");
                    if (it != object->end() && it->is_string()) error = it->get<std::string>();
                }
            }
        }
        post([this, done, object = std::move(object), error = std::move(error)] {
            // Every account call is followed by a fresh account state.
            refreshAccount();
            // That poll has merely been started, so account_ does not yet show its reply when done
            // runs.
            if (done) done(object, error);
        });
    });
}

void Core::loadCabinet(AccountDone done) { accountRequest({"GET", "/account/cabinet", {}, {}}, std::move(done)); }

void Core::removeDevice(const std::string& deviceId, AccountDone done) {
    accountRequest({"DELETE", deviceRemovalTarget(deviceId), {}, {}}, std::move(done));
}

void Core::logOut(AccountDone done) { accountRequest({"POST", "/account/logout", {}, {}}, std::move(done)); }

void Core::retryKeychain(AccountDone done) {
    accountRequest({"POST", "/account/keychain/retry", {}, {}}, std::move(done));
}

void Core::inspectDeviceCode(const std::string& code, AccountDone done) {
    accountRequest({"POST", "/account/pair/device-code/inspect", {{"code", code}}, {}}, std::move(done));
}

void Core::approveDeviceCode(const std::string& code, const std::string& requestId, AccountDone done) {
    accountRequest({"POST", "/account/pair/device-code/approve", {{"code", code}, {"request_id", requestId}}, {}},
                   std::move(done));
}

void Core::requestPairing(AccountDone done) {
    accountRequest({"POST", "/account/pair/requests", {{"name", hostName()}, {"platform", "macOS"}}, {}},
                   std::move(done));
}

void Core::pairingStatus(const std::string& requestId, const std::string& secret, AccountDone done) {
    accountRequest({"GET", pairStatusTarget(requestId), {}, {{"X-Pair-Secret", secret}}}, std::move(done));
}

void Core::requestEmailCode(const std::string& email, AccountDone done) {
    accountRequest({"POST", "/account/auth/request", {{"email", email}}, {}}, std::move(done));
}

void Core::verifyEmailCode(const std::string& challengeId, const std::string& code, const std::string& name,
                           AccountDone done) {
    StringMap body = {{"challenge_id", challengeId}, {"code", code}, {"name", name}, {"platform", "macOS"}};
    accountRequest({"POST", "/account/auth/verify", std::move(body), {}}, std::move(done));
}

void Core::receiveAuthLink(const std::string& url) {
    auto link = parseAuthLink(url);
    if (!link) return;
    // Comes before the request, so the account window is asked for at once and not after the
    // reply. A link that does not parse has already returned and opens nothing.
    setShowAccount(true);
    AccountCall call;
    call.path = "/account/auth/verify";
    call.body = {{"challenge_id", link->challengeId},
                 {"link_token", link->linkToken},
                 {"name", hostName()},
                 {"platform", "macOS"}};
    accountRequest(std::move(call), [this](std::optional<nlohmann::json>, std::optional<std::string> error) {
        // In the user's words, as the sign-in views say it: never the provider's code.
        if (error) ports_.alerts->runModal({texts::kSignInFailed, deviceAccessExplanation(error), {}});
    });
}

void Core::importBootstrap(std::function<void(std::optional<std::string> error)> done) {
    auto folder = ports_.panels->chooseFolder(texts::kBootstrapPanelTitle);
    if (!folder) return;
    AccountCall call;
    call.path = "/account/bootstrap";
    call.body = {{"path", *folder}};
    accountRequest(std::move(call), [done = std::move(done)](std::optional<nlohmann::json>, std::optional<std::string> error) {
        if (done) done(std::move(error));
    });
}

void Core::recordAction(const std::string& action) {
    // Sent past accountRequest, so recording an action starts no account poll and reports no
    // failure.
    ports_.transport->send({"POST", "/diagnostics/action", kActionEventTimeout, stringObject({{"action", action}})},
                           [](std::optional<HelperReply>) {});
}

}  // namespace velor::app
