/*
 * Builds the list of named account pictures, each holding a closure that sets up a scene, drives
 * it and grabs an image. AccountScene launches a Core over a ScriptedTransport, so a state arises
 * from canned replies and calls on the views. A reply has to be scripted before the step that
 * requests it, and a settleFor follows the steps that wait for one. The builders stack:
 * accountState wraps the scene, emailState and deviceState prepare a sign-in view on it, and
 * cabinetState with cabinetPage does the same for the cabinet. The badges are drawn without a
 * scene.
 */
#include "app/snapshots/account_states.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/client/transport.h"
#include "app/model/core.h"
#include "app/model/access_errors.h"
#include "app/model/core_rules.h"
#include "app/platform/child_process.h"
#include "app/platform/desktop.h"
#include "app/platform/login_item.h"
#include "app/platform/panels.h"
#include "app/snapshots/shell_states.h"
#include "app/views/account/account_view.h"
#include "app/views/account/cabinet_view.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/account/device_code_approval_view.h"
#include "app/views/account/device_sign_in_view.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/file_dialogs.h"
#include "app/views/main_view.h"
#include "app/views/message_box.h"
#include "app/views/subscription_badge_button.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

using nlohmann::json;

// Answers every request from a table by its request line; the routes listed
// as silent are answered only when the transport goes.
class ScriptedTransport : public Transport {
public:
    // Requests held back as silent are finished here with no reply, so their callbacks are still
    // called once.
    ~ScriptedTransport() override {
        for (auto& done : held_) done(std::nullopt);
    }
    // A second call for the same line replaces the first reply. Scenes use this to let one request
    // succeed and the next one fail.
    void answer(const std::string& line, int status, const std::string& body) {
        std::lock_guard lk(mu_);
        replies_[line] = HelperReply{status, body};
    }
    void silence(const std::string& line) {
        std::lock_guard lk(mu_);
        silent_.push_back(line);
    }
    void send(HelperRequest r, HelperDone done) override {
        // Routes are compared as whole strings, so a query is part of the key: the pairing status
        // has to be scripted as "GET /account/pair/status?id=req-1".
        std::string line = r.method + " " + r.path;
        std::optional<HelperReply> reply;
        {
            std::lock_guard lk(mu_);
            // Silence is looked up before the replies, so a route that has already been answered
            // can be made to hang later, as cabinet-reloading does. Nothing takes a route off the
            // silent list again.
            for (const auto& s : silent_)
                if (s == line) return held_.push_back(std::move(done));
            auto it = replies_.find(line);
            // A route nobody scripted gets an ordinary 404 reply, not a missing one, so a
            // forgotten answer() shows up as a refusal in the picture.
            reply = it != replies_.end() ? it->second : HelperReply{404, "404 page not found\n"};
        }
        // The callback runs after the lock is released, because it may send another request and
        // mu_ is not recursive. It also runs inside send(), before send() returns.
        done(reply);
    }
    // Whatever is scripted, this call gets no reply; only send() looks at the tables.
    std::optional<HelperReply> roundTrip(const HelperRequest&) override { return std::nullopt; }

private:
    std::mutex mu_;
    std::map<std::string, HelperReply> replies_;
    std::vector<std::string> silent_;
    // Callbacks of silent routes wait here, which keeps a view in its waiting state for as long as
    // the scene lives.
    std::vector<HelperDone> held_;
};

// start() returns a real object that reports it did not start, so the caller has something to ask
// and no process is launched through this port.
class NoChild : public ChildLauncher {
    struct None : ChildProcess {
        bool started() const override { return false; }
        pid_t pid() const override { return -1; }
        void terminate() override {}
    };

public:
    std::unique_ptr<ChildProcess> start(const std::string&, const std::vector<std::string>&) override {
        return std::make_unique<None>();
    }
};

// A fixed name keeps the pictures from depending on the machine they are made on.
class FixedHost : public HostNamePort {
public:
    std::string name() override { return "MacBook Анны"; }
};

// Both calls return at once, so a step that asks for a folder goes on without a dialog that nobody
// would answer.
class FolderPanel : public PanelPort {
public:
    std::optional<std::string> save(const SavePanel&) override { return std::nullopt; }
    std::optional<std::string> chooseFolder(const std::string&) override { return "/Users/anna/Загрузки/список"; }
};

std::string accountJSON(bool bootstrap, bool signedIn, const json& extra = json::object()) {
    json j = {{"active", signedIn},   {"allow_server_selection", false}, {"bootstrap", bootstrap},
              {"device_id", "d-1"},   {"ends_at", nullptr},              {"error", ""},
              {"keychain_error", false}, {"pending_credentials", false}, {"plan", ""},
              {"revision", 1},        {"signed_in", signedIn}};
    // update() overwrites top-level keys, so extra can change a default as well as add a field:
    // the cabinet scenes replace the empty plan with "Месяц" this way.
    j.update(extra);
    return j.dump();
}

std::string statusJSON(bool helper, bool running = false) {
    return json{{"running", running}, {"helper", helper}, {"channels", json::array()}, {"message", ""}}.dump();
}

// A model launched over the scripted transport, and the account window.
class AccountScene {
public:
    AccountScene(const std::string& account, const std::string& status, bool checking = false,
                 const std::function<void(ScriptedTransport&)>& script = {})
        : transport_(std::make_shared<ScriptedTransport>()) {
        transport_->answer("GET /account/status", 200, account);
        transport_->answer("GET /status", 200, status);
        // The script comes after the two basic replies, so it may replace them, and before
        // launch(), so it also covers requests sent while the core starts and the window is built.
        if (script) script(*transport_);
        CorePorts p;
        p.transport = transport_;
        p.alerts = std::make_shared<MessageBoxAlerts>();
        p.panels = std::make_shared<FolderPanel>();
        p.loginItem = systemLoginItem(kFallbackBundleIdentifier);
        p.reveal = systemReveal();
        p.systemLog = std::make_shared<StderrSystemLog>();
        p.hostName = std::make_shared<FixedHost>();
        p.launcher = std::make_shared<NoChild>();
        // Every tool run fails at once, so no outside program is started through this port.
        p.runTool = [](const platform::ToolRun&) -> Result<platform::ToolOutput> { return fail("no tools here"); };
        p.bundle = Bundle{"/nonexistent/velor.bundle", std::nullopt, ""};
        // Ten minutes is far longer than a scene lives, so with checking set the picture catches
        // the check still under way. One millisecond lets it end early in the scene.
        p.delays.helperCheck = std::chrono::milliseconds(checking ? 600000 : 1);
        p.delays.statusInterval = std::chrono::milliseconds(20);
        core_ = std::make_unique<Core>(std::move(p));
        core_->launch();
        // Gives the core time to take in the status replies before AccountView is built on it.
        settleFor(120);
        // The scene never deletes root_ itself; it counts on the window to own the view it is
        // given.
        root_ = new AccountView(*core_);
        window_.reset(makeCabinetWindow(root_));
        window_->show();
        settleFor(40);
    }
    // The order matters. The alert has two owners, alert_ and its parent window, and would be
    // deleted twice if the window went first. The views refer to the core, so the window goes
    // before the core is shut down.
    ~AccountScene() {
        alert_.reset();  // the window's child
        window_.reset();
        core_->shutdown();
    }
    ScriptedTransport& transport() { return *transport_; }
    Core& core() { return *core_; }
    AccountView& root() { return *root_; }
    // Null while the account shows some other page than the sign-in one, so callers have to test
    // it before they reach for a view.
    DeviceSignInView* methods() {
        auto* page = qobject_cast<SignInPage*>(root_->pageView());
        return page ? page->methods() : nullptr;
    }
    QImage picture() {
        settleFor(60);
        QImage shot = grabShown(*window_);
        // An open window-modal alert is a window of its own: draw it over the middle.
        if (auto* box = window_->findChild<QMessageBox*>(); box && box->isVisible()) {
            QImage alert = box->grab().toImage();
            QPainter p(&shot);
            const qreal dpr = shot.devicePixelRatio();
            // The painter works in logical units, so both widths are divided by their pixel ratio
            // before centring. A shot 1440 pixels wide at ratio 2 counts as 720 and an alert of
            // 520 as 260, which puts the alert at x = (720 - 260) / 2 = 230.
            p.drawImage(QPointF((shot.width() / dpr - alert.width() / alert.devicePixelRatio()) / 2, 60), alert);
        }
        return shot;
    }
    // Null unless the cabinet is the page on show.
    CabinetView* cabinet() { return qobject_cast<CabinetView*>(root_->pageView()); }
    // An alert of the application over the window, as runModal shows it
    // while the window is in front.
    void showAlert(const Alert& alert) {
        alert_ = MessageBoxAlerts::build(alert, window_.get());
        // show() returns at once, where exec() would hold up the scene in a loop of its own.
        // picture() later finds the box among the window's children.
        alert_->show();
        settleFor(30);
    }

private:
    std::shared_ptr<ScriptedTransport> transport_;
    std::unique_ptr<Core> core_;
    AccountView* root_ = nullptr;
    std::unique_ptr<QWidget> window_;
    std::unique_ptr<QMessageBox> alert_;
};

// The views' ticks are the scene's, and motion is still.
class StillViews {
public:
    // viewSettings() is shared by all views, so this object is declared before the scene: the
    // views are then built under the still settings and are gone before the saved ones come back.
    StillViews() : saved_(viewSettings()) { viewSettings() = {true, true}; }
    ~StillViews() { viewSettings() = saved_; }

private:
    ViewSettings saved_;
};

Snapshot accountState(std::string name, std::string account, std::string status, bool checking,
                      std::function<void(AccountScene&)> act = {}) {
    // The closure keeps copies of its arguments and makes a fresh scene on each call, so building
    // the list opens no window and one picture leaves no scene behind for the next.
    return Snapshot{std::move(name), [=] {
                        StillViews still;
                        AccountScene scene(account, status, checking);
                        if (act) act(scene);
                        return scene.picture();
                    }};
}

// Here bootstrap is true, which takes the account past the import page; the import pictures pass
// false for it.
const std::string kSignedOut = accountJSON(true, false);

Snapshot emailState(std::string name, std::function<void(AccountScene&, EmailSignInView&)> act) {
    return accountState(std::move(name), kSignedOut, statusJSON(true), false, [act](AccountScene& s) {
        EmailSignInView* v = s.methods() ? s.methods()->emailView() : nullptr;
        // Without the e-mail view the act is skipped and the picture shows whatever page is there,
        // so a wrong page is seen in the image and not as a crash.
        if (!v) return;
        v->emailField()->setText(QStringLiteral("anna@example.com"));
        // QLineEdit emits textEdited for typing but not for setText(), so the signal is sent by
        // hand to make the address count as typed.
        v->emailField()->textEdited(v->emailField()->text());
        // Scripted before act runs, so that an act can replace it, as account-email-message does
        // with a 429.
        s.transport().answer("POST /account/auth/request", 200, R"({"challenge_id": "c-1"})");
        act(s, *v);
    });
}

// A pairing code shown for two minutes, its status answered with `state`.
Snapshot deviceState(std::string name, std::function<void(AccountScene&, NewDeviceCodeView&)> act) {
    return accountState(std::move(name), kSignedOut, statusJSON(true), false, [act](AccountScene& s) {
        if (!s.methods()) return;
        s.methods()->setUseDeviceCode(true);
        // The code view is asked for only after the switch to device codes, and a null one skips
        // the act.
        if (NewDeviceCodeView* v = s.methods()->codeView()) act(s, *v);
    });
}

// Both replies are in place before create() sends its request. The id in the first reply has to
// match the query of the second: with "req-1" in one and another id in the other, the status
// request would fall through to the 404.
void showCode(AccountScene& s, NewDeviceCodeView& v, const std::string& state, int lifetime = 120) {
    s.transport().answer("POST /account/pair/requests", 200,
                         json{{"id", "req-1"}, {"secret", "s-1"}, {"code", "482913"}, {"expires_in", lifetime}}.dump());
    s.transport().answer("GET /account/pair/status?id=req-1", 200, json{{"state", state}}.dump());
    v.create();
    settleFor(60);
}

// --- the cabinet ---

json cabDevice(const std::string& id, const std::string& name, const std::string& platform, bool current) {
    return {{"id", id}, {"name", name}, {"platform", platform}, {"last_seen_at", 0}, {"current", current}};
}
json cabPlan(const std::string& id, const std::string& name, int64_t price, std::optional<int64_t> renewal = std::nullopt) {
    json p = {{"id", id}, {"name", name}, {"price_minor", price}, {"currency", "RUB"}, {"period_days", 30}, {"devices_limit", 3}};
    // The key is left out when there is no separate renewal price. Prices are in minor units, so
    // 19900 with a renewal of 29900 reads as 199 roubles first and 299 after that.
    if (renewal) p["renewal_price_minor"] = *renewal;
    return p;
}

// The defaults describe an ordinary active subscription, and each variant changes only the fields
// its picture is about. Plan "m1" in the default list is also the plan cabinetJSON names as the
// current one, so a variant that replaces the list should keep that id if the two are to match.
struct CabinetShape {
    bool active = true;
    int64_t endsIn = 12 * 86400;  // from now; 0: no end
    // The entries differ on purpose: one is the current device, one is another named device and
    // one has an empty name. Removal scenes pick the second by position, so its place in the array
    // matters.
    json devices = json::array({cabDevice("d-1", "MacBook Анны", "macOS", true), cabDevice("d-2", "iPad", "iPadOS", false),
                                cabDevice("d-3", "", "Android", false)});
    json plans = json::array({cabPlan("m1", "Месяц", 29900), cabPlan("m3", "Семья", 49900)});
    int64_t limit = 5;
};

std::string cabinetJSON(const CabinetShape& c) {
    // The clock is read when the list of snapshots is built, because the callers pass the finished
    // text on. The end is thus counted from that moment and not from the moment of the picture.
    const int64_t now = unixSeconds(velor::now());
    // Zero has to be tested before the sum, or "no end" would turn into "ends now". Otherwise the
    // offset is added as it is: 12 * 86400 gives an end 1036800 seconds ahead, and -3 * 86400 one
    // 259200 seconds back.
    const int64_t end = c.endsIn == 0 ? 0 : now + c.endsIn;
    return json{{"allow_server_selection", false},
                {"subscription", {{"active", c.active}, {"plan_id", "m1"}, {"plan_name", "Месяц"}, {"ends_at", end}, {"devices_limit", c.limit}}},
                {"devices", c.devices},
                {"plans", c.plans},
                {"loaded_at", now}}
        .dump();
}

// The cabinet of a signed-in account whose first load is answered with body
// (or held when body is empty), then brought to its state by act.
Snapshot cabinetState(std::string name, std::string body, std::function<void(AccountScene&, CabinetView&)> act = {}) {
    return Snapshot{std::move(name), [=] {
                        StillViews still;
                        auto scene = std::make_unique<AccountScene>(accountJSON(true, true, {{"plan", "Месяц"}}),
                                                                   statusJSON(true), false, [&](ScriptedTransport& t) {
                                                                       // The cabinet's reply is scripted through the
                                                                       // constructor, since the first load may go out
                                                                       // before the constructor returns. The capture by
                                                                       // reference is enough because the script is called
                                                                       // there and not stored.
                                                                       if (body.empty())
                                                                           t.silence("GET /account/cabinet");
                                                                       else
                                                                           t.answer("GET /account/cabinet", 200, body);
                                                                   });
                        // Time for the first load to arrive. Several acts read
                        // v.cabinet()->devices straight away and depend on it being there.
                        settleFor(60);
                        if (act && scene->cabinet()) {
                            act(*scene, *scene->cabinet());
                            settleFor(60);
                        }
                        return scene->picture();
                    }};
}

Snapshot cabinetPage(std::string name, CabinetShape shape, const std::string& page,
                     std::function<void(AccountScene&, CabinetView&)> then = {}) {
    // page is copied into the closure, which runs long after the caller's argument has gone.
    return cabinetState(std::move(name), cabinetJSON(shape), [page, then](AccountScene& s, CabinetView& v) {
        // The page is opened before then runs, so a step such as approvalCode finds the page's own
        // view.
        v.navigate(page);
        if (then) then(s, v);
    });
}

void approvalCode(AccountScene& s, CabinetView& v, int status, const std::string& reply) {
    s.transport().answer("POST /account/pair/device-code/inspect", status, reply);
    // approval() can be null when the approval page is not the one on show; the reply stays
    // scripted but nothing is typed or sent.
    if (!v.approval()) return;
    v.approval()->codeField()->setText(QStringLiteral("482913"));
    v.approval()->inspect();
    settleFor(60);
}

std::vector<Snapshot> cabinetSnapshots() {
    CabinetShape base;
    CabinetShape expired;
    // Only the end moves into the past; active keeps its default of true.
    expired.endsIn = -3 * 86400;
    CabinetShape perpetual;
    perpetual.endsIn = 0;
    CabinetShape lonely;
    // An empty device list together with an inactive subscription that has no end date.
    lonely.devices = json::array();
    lonely.active = false;
    lonely.endsIn = 0;
    CabinetShape crowded;
    // The five extra devices make eight with the default three, which is over the default limit of
    // 5, so the limit is raised to keep them all within it.
    crowded.limit = 10;
    for (const char* name : {"Pixel 8", "Galaxy Tab", "Mac mini", "iPhone Анны", "Телевизор"})
        crowded.devices.push_back(cabDevice(std::string("d-") + name, name, "Android", false));
    CabinetShape noPlans, onePlan, firstMonth, full;
    noPlans.plans = json::array();
    onePlan.plans = json::array({cabPlan("m1", "Месяц", 29900)});
    // Only the first plan carries a renewal price, so the two kinds stand side by side on the
    // plans page.
    firstMonth.plans = json::array({cabPlan("m1", "Месяц", 19900, 29900), cabPlan("m3", "Семья", 49900)});
    // Three default devices against a limit of three leave no room for another, which is what the
    // add page has to show.
    full.limit = 3;
    const std::string pending = R"({"request_id": "r-1", "status": "pending", "name": "Pixel 8", "platform": "Android"})";
    return {
        cabinetState("cabinet-first-load", ""),
        cabinetState("cabinet-unavailable", "not a cabinet"),
        cabinetState("cabinet-reloading", cabinetJSON(base),
                     [](AccountScene& s, CabinetView& v) {
                         // The first load has already been answered, so the route falls silent
                         // only for the refresh, and the loaded contents stay under a request that
                         // does not finish.
                         s.transport().silence("GET /account/cabinet");
                         v.refresh();
                     }),
        cabinetState("cabinet-stale", cabinetJSON(base),
                     [](AccountScene& s, CabinetView& v) {
                         // The good reply of the first load is replaced before the second one, so
                         // the failure meets a cabinet that already has contents.
                         s.transport().answer("GET /account/cabinet", 500, R"({"error": "boom"})");
                         v.load(false);
                     }),
        cabinetState("cabinet-overview-active", cabinetJSON(base)),
        cabinetState("cabinet-overview-expired", cabinetJSON(expired)),
        cabinetState("cabinet-overview-perpetual", cabinetJSON(perpetual)),
        cabinetState("cabinet-overview-no-devices", cabinetJSON(lonely)),
        // More than the window holds: the scroll bar shows.
        cabinetState("cabinet-overview-many-devices", cabinetJSON(crowded)),
        cabinetState("cabinet-overview-removing", cabinetJSON(base),
                     [](AccountScene& s, CabinetView& v) {
                         // The held reply keeps the removal in progress for the picture.
                         // devices[1] below is the entry with id "d-2", which is why the route
                         // names that id.
                         s.transport().silence("DELETE /account/devices/d-2");
                         v.remove(v.cabinet()->devices[1]);
                     }),
        cabinetState("cabinet-alert-removal", cabinetJSON(base),
                     [](AccountScene&, CabinetView& v) { v.askRemoval(v.cabinet()->devices[1]); }),
        cabinetState("cabinet-alert-sign-out", cabinetJSON(base), [](AccountScene&, CabinetView& v) { v.askLogout(); }),
        cabinetPage("cabinet-plans-none", noPlans, "plans"),
        cabinetPage("cabinet-plans-one", onePlan, "plans"),
        cabinetPage("cabinet-plans-two", base, "plans", [](AccountScene&, CabinetView& v) { v.choosePlan("m3"); }),
        cabinetPage("cabinet-plans-first-month", firstMonth, "plans"),
        cabinetPage("cabinet-payment", firstMonth, "payment"),
        cabinetPage("cabinet-payment-no-terms", noPlans, "payment"),
        cabinetPage("cabinet-add-device", base, "add"),
        cabinetPage("cabinet-add-device-full", full, "add"),
        cabinetPage("cabinet-help", base, "help"),
        cabinetPage("cabinet-approval-entry", base, "approve"),
        cabinetPage("cabinet-approval-confirm", base, "approve",
                    [pending](AccountScene& s, CabinetView& v) { approvalCode(s, v, 200, pending); }),
        cabinetPage("cabinet-approval-done", base, "approve",
                    [pending](AccountScene& s, CabinetView& v) {
                        // The request has to be inspected before it can be approved, so this runs
                        // first and waits for its reply. The approval's own reply gets its time
                        // from the settleFor that cabinetState makes after the act.
                        approvalCode(s, v, 200, pending);
                        s.transport().answer("POST /account/pair/device-code/approve", 200, R"({"status": "approved"})");
                        if (v.approval()) v.approval()->approve();
                    }),
        cabinetPage("cabinet-approval-message", base, "approve",
                    [](AccountScene& s, CabinetView& v) { approvalCode(s, v, 400, R"({"error": "invalid_code"})"); }),
    };
}

// The badge on a strip of the main window's background, plain or hovered.
Snapshot badgeState(std::string name, bool signedIn, bool active, std::optional<int64_t> endsIn, bool hovered) {
    return Snapshot{std::move(name), [=] {
                        StillViews still;
                        std::optional<int64_t> end = endsIn;
                        // endsIn is an offset, turned into a date when the picture is taken: 5 *
                        // 86400 becomes 432000 seconds from now. An absent value and 0 are passed
                        // on unchanged, because 0 stands for a subscription without an end.
                        if (end && *end != 0) *end += unixSeconds(velor::now());
                        QWidget strip;
                        strip.setFixedSize(MainView::kWidth, 48);
                        QPalette pal = strip.palette();
                        pal.setColor(QPalette::Window, VelorStyle::background().in(pal));
                        strip.setPalette(pal);
                        strip.setAutoFillBackground(true);
                        // The strip is the parent and deletes the badge when it leaves scope. No
                        // layout manages it, so its size and place are set by hand.
                        auto* b = new SubscriptionBadgeButton(signedIn, active, end, {}, &strip);
                        b->resize(b->sizeHint());
                        b->move(16, 10);
                        if (hovered) {
                            // No real pointer is involved, so the hover is sent as an event. The
                            // badge stands at (16, 10), so its inner point (4, 4) is (20, 14) on
                            // the strip, and that is passed as the global position.
                            QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(20, 14));
                            QApplication::sendEvent(b, &enter);
                        }
                        return atLeastWindowWide(grabShown(strip));
                    }};
}

}  // namespace

std::vector<Snapshot> accountSnapshots() {
    constexpr int64_t day = 86400;
    // The import button pressed, and the helper refusing the list.
    auto importRefused = [](AccountScene& s) {
        s.transport().answer("POST /account/bootstrap", 400, R"({"error": "подпись списка серверов не сходится"})");
        // The button is found by its object name. When the page has none, nothing is clicked and
        // the picture is still taken, so renaming the button would silently drop the refusal from
        // the images.
        if (auto* page = s.root().pageView()->findChild<QPushButton*>(QStringLiteral("importButton"))) page->click();
        settleFor(60);
    };
    std::vector<Snapshot> out = {
        accountState("account-import-signed-out", accountJSON(false, false), statusJSON(true), false),
        accountState("account-import-signed-in", accountJSON(false, true), statusJSON(true), false),
        accountState("account-import-error-retry",
                     accountJSON(false, false, {{"keychain_error", true}, {"error", "Не удалось прочитать сохранённый вход"}}),
                     statusJSON(true), false, importRefused),
        // A folder without the list: the helper's Russian reading of the system error.
        accountState("account-import-missing-list", accountJSON(false, false), statusJSON(true), false,
                     [](AccountScene& s) {
                         s.transport().answer("POST /account/bootstrap", 400,
                                              R"({"error": "не удалось прочитать b.json: нет такого файла или папки"})");
                         if (auto* page = s.root().pageView()->findChild<QPushButton*>(QStringLiteral("importButton")))
                             page->click();
                         settleFor(60);
                     }),
        // A retry that fails with the sentence the page already shows in red:
        // the result line in grey above the account's error.
        accountState("account-import-retry-failed",
                     accountJSON(false, false, {{"keychain_error", true}, {"error", "Не удалось прочитать сохранённый вход. Проверьте помощник и повторите."}}),
                     statusJSON(true), false,
                     [](AccountScene& s) {
                         // The reply repeats the account's own error word for word; with a
                         // different sentence the picture would no longer show the case of two
                         // equal messages.
                         s.transport().answer(
                             "POST /account/keychain/retry", 500,
                             R"({"error": "Не удалось прочитать сохранённый вход. Проверьте помощник и повторите."})");
                         if (auto* page = s.root().pageView()->findChild<QPushButton*>(QStringLiteral("retryButton")))
                             page->click();
                         settleFor(60);
                     }),
        // The saved sign-in could not be read because no system helper was
        // ever installed: the same refused import shows its result, but not
        // the saved sign-in's failure nor its retry button.
        accountState("account-import-helper-missing",
                     accountJSON(false, false,
                                 {{"keychain_error", true},
                                  {"error", "Не удалось прочитать сохранённый вход. Проверьте помощник и повторите."}}),
                     statusJSON(false), false, importRefused),
        // An alert over the import page takes the page's light look: a sign-in
        // link refused for want of a list, in the words the alert uses.
        accountState("account-import-alert", accountJSON(false, false), statusJSON(true), false,
                     [](AccountScene& s) {
                         // The alert is built directly from its texts, so no sign-in link is
                         // opened and no request is scripted for it.
                         s.showAlert({texts::kSignInFailed,
                                      deviceAccessExplanation(std::string("сначала импортируйте подписанный список серверов")),
                                      {}});
                     }),
        accountState("account-check", kSignedOut, statusJSON(false), true),
        accountState("account-prepare", kSignedOut, statusJSON(false), false),
        accountState("account-prepare-busy", kSignedOut, statusJSON(false), false,
                     [](AccountScene& s) {
                         // With the route silent the installation neither succeeds nor fails, and
                         // the page stays busy.
                         s.transport().silence("POST /install");
                         s.core().install();
                     }),
        emailState("account-email-address", [](AccountScene&, EmailSignInView&) {}),
        emailState("account-email-code",
                   [](AccountScene&, EmailSignInView& v) {
                       v.sendCode();
                       // The reply to sendCode() has to arrive before the code is typed, since the
                       // code belongs to the challenge that reply brings.
                       settleFor(60);
                       v.codeField()->setText(QStringLiteral("4829"));
                   }),
        emailState("account-email-completed",
                   [](AccountScene& s, EmailSignInView& v) {
                       s.transport().answer("POST /account/auth/verify", 200, "{}");
                       v.sendCode();
                       settleFor(60);
                       v.codeField()->setText(QStringLiteral("482913"));
                       v.verify();
                       settleFor(60);
                   }),
        emailState("account-email-message",
                   [](AccountScene& s, EmailSignInView& v) {
                       // Replaces the successful reply that emailState has just scripted, so
                       // sendCode() meets the refusal.
                       s.transport().answer("POST /account/auth/request", 429, R"({"error": "rate_limited"})");
                       v.sendCode();
                       settleFor(60);
                   }),
        deviceState("account-device-idle", [](AccountScene&, NewDeviceCodeView&) {}),
        deviceState("account-device-code", [](AccountScene& s, NewDeviceCodeView& v) { showCode(s, v, "pending"); }),
        deviceState("account-device-expired",
                    [](AccountScene& s, NewDeviceCodeView& v) {
                        // Time is moved by hand instead of waited for: the code lives 2 seconds
                        // and the clock jumps 3, one second past its end. The scoped use is
                        // declared after the clock, so it ends before the clock is destroyed.
                        ManualClock clock(velor::now());
                        ScopedClock use(clock);
                        showCode(s, v, "pending", 2);
                        clock.advance(std::chrono::seconds(3));
                        // The views' own ticks are switched off in these scenes, so the view is
                        // told by hand to look at the clock again.
                        v.tick();
                    }),
        deviceState("account-device-denied", [](AccountScene& s, NewDeviceCodeView& v) { showCode(s, v, "denied"); }),
        deviceState("account-device-completed",
                    [](AccountScene& s, NewDeviceCodeView& v) { showCode(s, v, "approved"); }),
    };
    struct Tone {
        const char* name;
        bool signedIn, active;
        // An offset in seconds as badgeState takes it: absent when nothing is known, 0 for no end.
        std::optional<int64_t> endsIn;
    };
    // The three dated rows differ only in the time left: 75 days, 5 days and half a day, which is
    // 43200 seconds.
    const Tone tones[] = {
        {"normal", true, true, 75 * day},  {"warning", true, true, 5 * day}, {"critical", true, true, day / 2},
        {"unknown", false, false, std::nullopt}, {"perpetual", true, true, 0},
    };
    // Each of the five rows is drawn plain and hovered, which gives ten badges, for example
    // "badge-warning" and "badge-warning-hovered".
    for (const auto& t : tones)
        for (bool hovered : {false, true})
            out.push_back(badgeState(std::string("badge-") + t.name + (hovered ? "-hovered" : ""), t.signedIn, t.active,
                                     t.endsIn, hovered));
    for (auto& c : cabinetSnapshots()) out.push_back(std::move(c));
    return out;
}

}  // namespace velor::app
