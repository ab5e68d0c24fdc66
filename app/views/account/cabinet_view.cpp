/*
 * Draws the signed-in user's cabinet from a small set of state fields: page, data, selected plan,
 * failure text, and the flags for loading, removal and the two questions. Actions change those
 * fields and call render, which updates the header, rebuilds the page, sets the fade and opens or
 * closes the alerts to match. load and remove send requests through Core, and their replies write
 * the same fields after checking that the account has not changed meanwhile. accountChanged starts
 * over for another device id and reloads for another revision. appeared must be called once to
 * start the first load.
 */
#include "app/views/account/cabinet_view.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/model/cabinet_text.h"
#include "app/model/core.h"
#include "app/views/account/account_rules.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/account/device_code_approval_view.h"
#include "app/views/account/email_sign_in_view.h"
#include "app/views/look.h"
#include "app/views/qtext.h"
#include "app/views/symbols.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

const QColor kGreen = QColor::fromRgbF(0.52f, 0.78f, 0.61f);
const QColor kLinkBlue = QColor::fromRgbF(0.73f, 0.82f, 1.0f);
const QColor kOrange(0xFF, 0x9F, 0x0A);

// The choice between the two depends on whether earlier data is still on the page: load keeps the
// old cabinet_ when a refresh fails.
constexpr const char* kStaleData = "Данные могли устареть. Повторите обновление.";
constexpr const char* kNoData = "Не удалось получить данные. Повторите обновление.";

// Resolves the muted colour against the widget's present palette and returns a fixed colour, so a
// later palette change does not reach what was drawn with it.
QColor mutedIn(const QWidget* w) { return VelorStyle::muted().in(w->palette()); }

// Without a colour the label keeps the palette it inherits. The colour is set through the palette,
// which has no effect under a parent's style sheet; plans() sets a style sheet of its own for that
// reason.
QLabel* label(const QString& text, const QFont& font, QWidget* parent, std::optional<QColor> colour = std::nullopt) {
    QLabel* l = plainLabel(text, font, parent);
    l->setWordWrap(true);
    if (colour) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, *colour);
        l->setPalette(p);
    }
    return l;
}

// Returns the widget and, through out, its layout, so the caller can go on adding rows. The
// margins are zero because the content column around the pages already has 26 px on each side.
QWidget* cabinetColumn(QWidget* parent, int spacing, QVBoxLayout** out = nullptr) {
    auto* w = new QWidget(parent);
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    if (out) *out = box;
    return w;
}


// A borderless button showing a symbol in a square frame.
QToolButton* symbolButton(Symbol s, int frame, int px, const QColor& colour, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    b->setFixedSize(frame, frame);
    auto* view = new SymbolView(s, px, b);
    // renderHeader finds the back button's symbol by this name to swap it, and callers rename the
    // button but not this child.
    view->setObjectName(QStringLiteral("symbol"));
    view->setColour(colour);
    // Centres the symbol: a 14 px symbol in a 32 px frame goes to offset 9.
    view->move((frame - px) / 2, (frame - px) / 2);
    return b;
}

// A plain button of a symbol and a text, in one colour.
QToolButton* textButton(Symbol s, const QString& text, int px, const QColor& colour, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The icon is drawn in the given colour at this point, while the text colour comes from the
    // style sheet below; a new colour has to be set in both.
    b->setIcon(symbolIcon(s, colour, px));
    b->setIconSize(QSize(px, px));
    b->setText(text);
    b->setFont(look::systemFont(px));
    b->setProperty("symbol", QString::fromLatin1(symbolName(s)));
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }"
                                    " QToolButton:disabled { color: %2; }")
                         .arg(colour.name(QColor::HexArgb), look::withAlpha(colour, 0.4).name(QColor::HexArgb)));
    return b;
}

// An unknown name falls back to the laptop symbol, so a device row has a symbol in each case.
Symbol deviceSymbol(const std::string& name) {
    if (name == "ipad") return Symbol::ipad;
    if (name == "iphone") return Symbol::iphone;
    return Symbol::laptopcomputer;
}

void spaceAbove(QVBoxLayout* box, int px) { box->addSpacing(px); }

}  // namespace

// Returned by reference so that the function can be replaced; the download, chat and mail buttons
// look it up at the click, so a replacement made later still takes effect.
UrlOpener& urlOpener() {
    static UrlOpener opener = [](const std::string& url) { QDesktopServices::openUrl(QUrl(u8(url))); };
    return opener;
}

// Placeholders of our own until the deployment names its addresses.
const char* CabinetLinks::download() { return "https://velor.example/#download"; }
const char* CabinetLinks::chat() { return "https://chat.velor.example/support"; }
const char* CabinetLinks::mail() { return "mailto:support@velor.example"; }

// "payment" has no test of its own: it and unknown names end in the last title. A new page needs
// its line here, or it would be headed "Оплата".
const char* cabinetTitle(const std::string& page) {
    if (page == "overview") return "Кабинет";
    if (page == "plans") return "Тарифы";
    if (page == "add" || page == "approve") return "Новое устройство";
    if (page == "help") return "Помощь";
    return "Оплата";
}

CabinetView::CabinetView(Core& core, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      core_(core),
      close_(close ? std::move(close) : [] {}),
      now_(velor::now()),
      generation_(freshGeneration()),
      reduceMotion_(viewSettings().reduceMotion),
      seenDevice_(core.account().device_id),
      seenRevision_(core.account().revision) {
    setObjectName(QStringLiteral("cabinetView"));
    // Comes first because createHeader and createFooter take their muted colour from this widget's
    // palette once, when they build their buttons.
    darkPage(this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addWidget(createHeader());
    box->addWidget(divider(this));
    box->addWidget(createContent(), 1);
    box->addWidget(divider(this));
    box->addWidget(createFooter());

    QObject::connect(&core_, &Core::changed, this, &CabinetView::accountChanged);
    // With manual ticks no timer is made, and the time moves on only by calls of tick() or by a
    // loaded reply.
    if (!viewSettings().manualTicks) startClock();
    // Needs the header, content and footer widgets, so it comes after they are made. No load has
    // begun yet, so this first render builds the "unavailable" page, which the load started by
    // appeared() replaces.
    render();
}

// The header: the back button, the page's title and the refresh button.
QWidget* CabinetView::createHeader() {
    const QColor muted = mutedIn(this);
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("cabinetHeader"));
    header->setFixedHeight(48);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 0, 12, 0);
    back_ = symbolButton(Symbol::xmark, 32, 14, muted, header);
    back_->setObjectName(QStringLiteral("backButton"));
    title_ = plainLabel({}, look::systemFont(14, QFont::DemiBold), header);
    title_->setObjectName(QStringLiteral("cabinetTitle"));
    // Made without a symbol: renderHeader puts in either the still arrow or the turning one.
    refresh_ = new QToolButton(header);
    refresh_->setObjectName(QStringLiteral("refreshButton"));
    refresh_->setAutoRaise(true);
    refresh_->setFixedSize(32, 32);
    refresh_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    refresh_->setToolTip(u8("Обновить данные"));
    row->addWidget(back_);
    row->addStretch(1);
    row->addWidget(title_);
    row->addStretch(1);
    row->addWidget(refresh_);
    // Back leads to the overview from each inner page, not to the page before: from "payment" it
    // skips "plans". On the overview the same button closes the window.
    QObject::connect(back_, &QToolButton::clicked, this, [this] {
        if (page_ == "overview")
            close_();
        else
            navigate("overview");
    });
    QObject::connect(refresh_, &QToolButton::clicked, this, &CabinetView::refresh);
    return header;
}

// The scrolling content column: the failure line above the page, which fades
// while a page gives way to the next.
QWidget* CabinetView::createContent() {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    column_ = new QWidget;
    column_->setObjectName(QStringLiteral("cabinetContent"));
    columnBox_ = new QVBoxLayout(column_);
    columnBox_->setContentsMargins(26, 26, 26, 26);
    columnBox_->setSpacing(0);
    failureLabel_ = label({}, look::systemFont(14), column_, kOrange);
    failureLabel_->setObjectName(QStringLiteral("cabinetFailure"));
    columnBox_->addWidget(failureLabel_);
    // The column holds the failure line at index 0 and this stretch at the end; renderBody inserts
    // the page at index 1, between them.
    columnBox_->addStretch(1);
    // The effect belongs to the column, so the fades touch the failure line and the page but not
    // the header and footer. fade_ is the one animation that drives it, shared by navigate and
    // setDimmed, so starting one fade has to stop the other.
    opacity_ = new QGraphicsOpacityEffect(column_);
    opacity_->setOpacity(1);
    column_->setGraphicsEffect(opacity_);
    fade_ = new QVariantAnimation(this);
    QObject::connect(fade_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) { opacity_->setOpacity(v.toDouble()); });
    scroll->setWidget(column_);
    pageScrollBars(scroll);
    return scroll;
}

// The footer: the help button and the account menu.
QWidget* CabinetView::createFooter() {
    const QColor muted = mutedIn(this);
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("cabinetFooter"));
    footer->setFixedHeight(56);
    auto* frow = new QHBoxLayout(footer);
    frow->setContentsMargins(26, 0, 26, 0);
    help_ = textButton(Symbol::bubbleLeft, u8("Помощь"), 14, muted, footer);
    help_->setObjectName(QStringLiteral("helpButton"));
    QObject::connect(help_, &QToolButton::clicked, this, [this] { navigate("help"); });
    menuButton_ = symbolButton(Symbol::ellipsis, 28, 16, muted, footer);
    menuButton_->setObjectName(QStringLiteral("accountMenu"));
    menuButton_->setFixedSize(32, 28);
    menuButton_->setAccessibleName(u8("Настройки аккаунта"));
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                              " QToolButton::menu-indicator { image: none; width: 0; }"));
    // setMenu does not take ownership, so the button is made the menu's parent and deletes it with
    // itself.
    menu_ = new QMenu(menuButton_);
    QAction* out = menu_->addAction(u8("Выйти из аккаунта…"));
    // Choosing the entry does not log out: askLogout raises the question, and logout runs from its
    // answer.
    QObject::connect(out, &QAction::triggered, this, &CabinetView::askLogout);
    menuButton_->setMenu(menu_);
    frow->addWidget(help_);
    frow->addStretch(1);
    frow->addWidget(menuButton_);
    return footer;
}

// The 60-second clock of tick().
void CabinetView::startClock() {
    clock_ = new QTimer(this);
    clock_->setInterval(60'000);
    // A coarse timer may be off by 5 %, which is 3 s in a minute; the precise type keeps the
    // remaining time shown in step with the clock.
    clock_->setTimerType(Qt::PreciseTimer);
    QObject::connect(clock_, &QTimer::timeout, this, &CabinetView::tick);
    clock_->start();
}

CabinetView::~CabinetView() {
    // The alerts close with the view; their answers must not reach it.
    removalAlert_.reset();
    logoutAlert_.reset();
}

// Called by AccountView after the view is shown. The load counts as automatic, so the refresh
// symbol does not turn for it.
void CabinetView::appeared() {
    core_.recordAction("cabinet_open");
    load(false);
}

// Starts one request at a time and none during a removal, whose reply starts a load itself. The
// device id, revision and generation are noted before the request, so the reply can be compared
// with the account as it is by then. manual decides just whether the refresh symbol turns. A call
// that is refused changes nothing, not even the failure text.
void CabinetView::load(bool manual) {
    if (loading_ || removing_ || !core_.account().signed_in) return;
    manualRefresh_ = manual;
    loading_ = true;
    failure_.clear();
    const std::string device = core_.account().device_id;
    const std::optional<uint64_t> revision = core_.account().revision;
    const uint64_t gen = generation_;
    // Shows the loading state before the request goes out: the first-load spinner without data, or
    // the dimmed page with it.
    render();
    core_.loadCabinet(onView(this, [this, device, revision, gen](const AccountReply& r) {
        const AccountStatus& a = core_.account();
        // A reply for a former account is dropped without touching loading_: accountChanged has
        // already reset it and may have begun a newer load, which the flag now belongs to.
        if (generation_ != gen || !a.signed_in || a.device_id != device) return;
        loading_ = false;
        manualRefresh_ = false;
        // The account moved on while the request was under way, for example from revision 7 to 8,
        // so the reply may describe the old state and is thrown away. accountChanged could not
        // reload at that moment, because loading_ was set; this new load makes up for it.
        if (a.revision != revision) {
            load(false);
            return;
        }
        std::optional<CabinetData> decoded;
        if (r.reply) {
            // dump throws on text that is not valid UTF-8. Such a reply ends like one that does
            // not decode: decoded stays empty and the failure text is set.
            try {
                if (auto d = decodeCabinetData(r.reply->dump())) decoded = std::move(*d);
            } catch (const nlohmann::json::exception&) {
            }
        }
        if (decoded) {
            cabinet_ = std::move(*decoded);
            // The last tick may be up to 60 s old; new data is measured against the time it
            // arrived.
            now_ = velor::now();
            const auto& plans = cabinet_->plans;
            auto has = [&](const std::string& id) {
                return std::any_of(plans.begin(), plans.end(), [&](const CabinetPlan& p) { return p.id == id; });
            };
            // The user's choice survives a refresh while that plan is still offered. Otherwise the
            // subscription's own plan is taken, then the first, then none: with "b" chosen, plans
            // "a" and "c" and a subscription to "c", the choice becomes "c".
            if (!has(selectedPlan_)) {
                if (has(cabinet_->subscription.plan_id))
                    selectedPlan_ = cabinet_->subscription.plan_id;
                else
                    selectedPlan_ = plans.empty() ? "" : plans.front().id;
            }
        } else {
            // cabinet_ is left as it was, so older data stays on show. The failure text also locks
            // the device buttons and the "Продолжить" button until the next load clears it.
            failure_ = cabinet_ ? kStaleData : kNoData;
        }
        render();
    }));
}

// Runs at each change of the model, most of which concern other things, so it acts only when the
// device id or the revision differs from the last one seen. The seen values are stored before
// load, so a change reported from within it does not start the same work again.
void CabinetView::accountChanged() {
    const AccountStatus& a = core_.account();
    if (a.device_id != seenDevice_) {
        seenDevice_ = a.device_id;
        seenRevision_ = a.revision;
        // The new generation makes the replies still under way for the former device drop
        // themselves. It has to change before the flags are cleared and the new load starts, as an
        // old reply could otherwise end the new one's loading state.
        generation_ = freshGeneration();
        cabinet_.reset();
        selectedPlan_.clear();
        pendingRemoval_.reset();
        // load refuses to run while loading_ or removing_ is set, so both have to be cleared
        // before the call below.
        loading_ = manualRefresh_ = removing_ = false;
        page_ = "overview";
        // Clears the old account's page and closes its removal alert even when load then declines,
        // as it does for an account that is not signed in.
        render();
        load(false);
        return;
    }
    // The same device with newer data: the page, the chosen plan and the old data stay while the
    // reload runs. If a load is under way this call is refused, and that load's reply notices the
    // new revision.
    if (a.revision != seenRevision_) {
        seenRevision_ = a.revision;
        load(false);
    }
}

void CabinetView::navigate(const std::string& page) {
    if (page == "plans") core_.recordAction("plans_open");
    if (page == "add") core_.recordAction("device_add_open");
    // Going to the page already shown renders it again but does not fade.
    const bool changed = page != page_;
    page_ = page;
    render();
    if (changed && !reduceMotion_) {
        // The new page fades in over 0.18 s.
        fade_->stop();
        fade_->setEasingCurve(QEasingCurve::OutCubic);
        fade_->setDuration(180);
        fade_->setStartValue(0.0);
        // Ends at 0.6 during a refresh, the same target setDimmed computes, so a render in the
        // middle finds the fade heading for the right value and leaves it running.
        fade_->setEndValue(loading_ && cabinet_ ? 0.6 : 1.0);
        fade_->start();
    }
}

void CabinetView::refresh() {
    core_.recordAction("refresh_requested");
    load(true);
}

// Needs no request: the subscription's status and summary are worked out from now_, so a new
// render is enough to let them count down or expire.
void CabinetView::tick() {
    now_ = velor::now();
    render();
}

void CabinetView::choosePlan(const std::string& id) {
    selectedPlan_ = id;
    render();
}

// Sets the state and leaves the question to renderAlerts; nothing is removed until its second
// button is pressed. The device is kept as a copy, since a refresh may replace the list meanwhile.
void CabinetView::askRemoval(const CabinetDevice& device) {
    pendingRemoval_ = device;
    render();
}

void CabinetView::askLogout() {
    showLogout_ = true;
    render();
}

// Refuses this very device, and refuses to run beside a load or another removal. d must not be the
// object inside pendingRemoval_, which is cleared before d.id is used; renderAlerts passes a copy
// of its own.
void CabinetView::remove(const CabinetDevice& d) {
    if (loading_ || removing_ || d.current) return;
    pendingRemoval_.reset();
    removing_ = true;
    failure_.clear();
    const std::string device = core_.account().device_id;
    const uint64_t gen = generation_;
    render();
    core_.removeDevice(d.id, onView(this, [this, device, gen](const AccountReply& r) {
                           const AccountStatus& a = core_.account();
                           // The same test as in load: a reply for a former account leaves the
                           // flags of the present one alone.
                           if (generation_ != gen || !a.signed_in || a.device_id != device) return;
                           // Cleared before load(false) below, which would refuse to run with it
                           // set.
                           removing_ = false;
                           if (r.error) {
                               // This one code gets a sentence that tells the user what to do;
                               // other errors share the general one. The list is not reloaded
                               // after an error.
                               failure_ = *r.error == "email_verification_required"
                                              ? "Для управления устройствами подтвердите почту в настройках аккаунта."
                                              : "Не удалось удалить устройство. Обновите данные и повторите попытку.";
                               render();
                               return;
                           }
                           render();
                           // The device is not taken out of cabinet_ here; the list on show
                           // changes when the reload brings the new one.
                           load(false);
                       }));
}

// Success needs no step here: once the account is no longer signed in, AccountView replaces this
// page. An error leaves the cabinet open with a failure line.
void CabinetView::logout() {
    core_.logOut(onView(this, [this](const AccountReply& r) {
        if (!r.error) return;
        failure_ = "Не удалось выйти. Повторите попытку.";
        render();
    }));
}

double CabinetView::contentOpacity() const { return opacity_->opacity(); }

void CabinetView::setDimmed() {
    // The page is dimmed only during a refresh of data already shown; the first load has its
    // spinner instead. With reduced motion the target stays 1.0.
    const double target = (loading_ && cabinet_ && !reduceMotion_) ? 0.6 : 1.0;
    // render runs often, and without this test each run would start the 200 ms fade from its
    // beginning again.
    if (fade_->state() == QAbstractAnimation::Running && fade_->endValue().toDouble() == target) return;
    if (opacity_->opacity() == target) return;
    fade_->stop();
    if (reduceMotion_) {
        opacity_->setOpacity(target);
        return;
    }
    fade_->setEasingCurve(QEasingCurve::InOutQuad);
    fade_->setDuration(200);
    // Starts from the opacity reached so far: a refresh that ends while the page is at 0.8
    // brightens from 0.8, without a jump.
    fade_->setStartValue(opacity_->opacity());
    fade_->setEndValue(target);
    fade_->start();
}

// Brings the widgets in line with the state and can be called after each change, however small. It
// replaces the page widget, so pointers into a page must not be kept across it; the approval view
// is the exception.
void CabinetView::render() {
    renderHeader();
    renderBody();
    setDimmed();
    renderAlerts();
}

void CabinetView::renderHeader() {
    const bool home = page_ == "overview";
    auto* mark = back_->findChild<SymbolView*>(QStringLiteral("symbol"));
    mark->setSymbol(home ? Symbol::xmark : Symbol::chevronLeft);
    back_->setAccessibleName(u8(home ? "Закрыть кабинет" : "Назад"));
    title_->setText(u8(cabinetTitle(page_)));
    const bool turning = loading_ && manualRefresh_ && !reduceMotion_;
    // Replaced only when it has to start or stop turning: a render halfway through a refresh would
    // otherwise restart the spin.
    if (!refreshContent_ || turning != refreshTurning_) {
        delete refreshContent_;
        SymbolView* v = turning ? new CabinetRefreshSpinner(16, refresh_) : new SymbolView(Symbol::arrowClockwise, 16, refresh_);
        v->setObjectName(QStringLiteral("symbol"));
        v->setColour(mutedIn(this));
        // 8 + 16 + 8 fills the 32 px button, so the symbol is centred.
        v->move(8, 8);
        v->show();
        refreshContent_ = v;
        refreshTurning_ = turning;
    }
    refresh_->setAccessibleName(u8(loading_ ? "Обновление данных" : "Обновить данные"));
    // Disabled in the states in which load would refuse the request.
    refresh_->setEnabled(!loading_ && !removing_);
}

// Builds the page anew from the state at each call, so page methods need no update code. The
// failure line is set first, before the early return for the approval view, and so changes while
// that view stays.
void CabinetView::renderBody() {
    failureLabel_->setText(u8(failure_));
    failureLabel_->setVisible(!failure_.empty());
    columnBox_->setSpacing(0);
    if (!failure_.empty()) failureLabel_->setContentsMargins(0, 0, 0, 16);

    // The approval view keeps its state while its page stays.
    const bool approving = page_ == "approve" && cabinet_ && !(loading_ && !cabinet_);
    if (approving && approval_) return;
    // A page goes later: the click that changed the state may come from it.
    auto retire = [](QWidget* w) {
        w->hide();
        // Off its parent at once, so the layout and lookups by name do not meet the old page
        // beside the new one while it waits for deletion.
        w->setParent(nullptr);
        w->deleteLater();
    };
    if (approval_) {
        // Pairs with the appeared() call made below when the approval view is created.
        approval_->disappeared();
        retire(approval_);
        approval_ = nullptr;
    }
    if (pageView_) {
        retire(pageView_);
        pageView_ = nullptr;
    }
    QWidget* v = nullptr;
    // The order of the tests matters. A first load hides even the help page, but once it has ended
    // help shows with or without data, as its test comes before the one for cabinet_. Without data
    // the remaining pages give way to the "unavailable" notice.
    if (loading_ && !cabinet_) {
        v = new QWidget(column_);
        v->setObjectName(QStringLiteral("firstLoad"));
        auto* r = new QHBoxLayout(v);
        r->setContentsMargins(0, 50, 0, 50);
        r->setSpacing(8);
        r->addStretch(1);
        r->addWidget(new SmallSpinner(v));
        r->addWidget(plainLabel(u8("Получение данных…"), VelorStyle::body(), v));
        r->addStretch(1);
    } else if (page_ == "help") {
        v = help();
    } else if (cabinet_) {
        if (page_ == "overview") v = overview(*cabinet_);
        else if (page_ == "plans") v = plans(*cabinet_);
        else if (page_ == "payment") v = payment(*cabinet_);
        else if (page_ == "add") v = addDevice(*cabinet_);
        else if (page_ == "approve") {
            approval_ = new DeviceCodeApprovalView(core_, column_);
            approval_->appeared();
            v = approval_;
        }
    } else {
        QVBoxLayout* b;
        v = cabinetColumn(column_, 0, &b);
        v->setObjectName(QStringLiteral("unavailable"));
        b->addWidget(label(u8("Кабинет временно недоступен"), look::systemFont(21, QFont::DemiBold), v));
        spaceAbove(b, 10);
        b->addWidget(label(u8("Обновите данные или обратитесь в поддержку."), VelorStyle::body(), v, mutedIn(this)));
    }
    if (!v) return;
    // The approval view is held in approval_ alone; in pageView_ too it would be retired twice.
    if (v != approval_) pageView_ = v;
    // Index 1 lies below the failure line and above the stretch.
    columnBox_->insertWidget(1, v);
    v->show();
}

// Compares what should be asked with the alerts that are open. The handle tells that an alert is
// already on screen, so repeated renders, such as those of the clock, do not open a second one.
void CabinetView::renderAlerts() {
    if (pendingRemoval_ && !removalAlert_) {
        const CabinetDevice device = *pendingRemoval_;  // the device "Удалить" acts on
        Alert alert{"Удалить устройство?",
                    "На устройстве " + device.displayName() +
                        " прекратится доступ к VPN. Для подключения потребуется войти в аккаунт заново.",
                    {kCancelButton, "Удалить"}};
        // An index into the buttons: 0 is cancel, 1 is the button that acts. The answers below
        // test the same number.
        alert.destructive = 1;
        removalAlert_ = core_.alerts().open(alert, window(), [this, device](int button) {
            // The port closed the alert, but the handle is still ours: it goes
            // at the end of this answer (held here, as remove may end the view).
            auto answeredAlert = std::move(removalAlert_);
            // Cleared before the render below, which would otherwise find a pending device with no
            // open alert and ask again.
            pendingRemoval_.reset();
            if (button == 1)
                remove(device);
            else
                render();
        });
    } else if (!pendingRemoval_ && removalAlert_) {
        removalAlert_.reset();  // a device change took the device away
    }
    if (showLogout_ && !logoutAlert_) {
        Alert alert{"Выйти из аккаунта?",
                    "На этом устройстве отключится VPN. Для следующего подключения потребуется войти заново.",
                    {kCancelButton, "Выйти"}};
        alert.destructive = 1;
        logoutAlert_ = core_.alerts().open(alert, window(), [this](int button) {
            auto answeredAlert = std::move(logoutAlert_);  // ours to end, as above
            // As with the removal, the wish is cleared before render, or the question would come
            // straight back.
            showLogout_ = false;
            if (button == 1) logout();
            render();
        });
    }
}

// A full-width main button that is off while a device is being removed. Callers may rename it or
// disable it further; as the page is rebuilt at the next render, nothing has to enable it again.
QPushButton* CabinetView::primary(const QString& title, QWidget* parent, std::function<void()> action) {
    auto* b = new PrimaryButton(title, parent);
    b->setObjectName(QStringLiteral("primary"));
    b->setFont(look::systemFont(16, QFont::DemiBold));
    b->setMinimumHeight(44);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setEnabled(!removing_);
    QObject::connect(b, &QPushButton::clicked, this, std::move(action));
    return b;
}

// d refers to cabinet_, which a later reply replaces, so whatever the buttons need after this call
// is copied into their handlers.
QWidget* CabinetView::overview(const CabinetData& d) {
    QVBoxLayout* b;
    QWidget* page = cabinetColumn(column_, 0, &b);
    page->setObjectName(QStringLiteral("overviewPage"));
    addSubscriptionRows(d.subscription, page, b);
    spaceAbove(b, 22);
    b->addWidget(divider(page));
    spaceAbove(b, 22);
    addDeviceRows(d, page, b);
    return page;
}

// The subscription: its status in its colour, the summary, the plan, and the
// way to the plans.
void CabinetView::addSubscriptionRows(const CabinetSubscription& s, QWidget* page, QVBoxLayout* b) {
    const QColor muted = mutedIn(this);
    // Measured at now_ and not taken from the active flag alone, so the button's text changes at
    // the tick after the subscription runs out.
    const bool on = s.isActive(now_);
    b->addWidget(statusRow(s, page));
    spaceAbove(b, 8);
    QLabel* sum = label(u8(summary(s, now_)), look::systemFont(17), page);
    sum->setObjectName(QStringLiteral("subscriptionSummary"));
    b->addWidget(sum);
    spaceAbove(b, 4);
    b->addWidget(label(s.plan_name.empty() ? u8("Тариф не выбран") : u8(s.plan_name), look::systemFont(15), page, muted));
    // An active subscription without an end has nothing to extend, so a plain link to the plans
    // takes the place of the main button.
    if (s.ends_at == 0 && s.active) {
        spaceAbove(b, 14);
        QToolButton* link = textButton(Symbol::plus, u8("Тарифы"), 16, kLinkBlue, page);
        // Takes off the icon that textButton puts in, leaving just the coloured text.
        link->setIcon({});
        link->setObjectName(QStringLiteral("plansLink"));
        QObject::connect(link, &QToolButton::clicked, this, [this] { navigate("plans"); });
        b->addWidget(link, 0, Qt::AlignLeft);
    } else {
        spaceAbove(b, 18);
        b->addWidget(primary(u8(on ? "Продлить подписку" : "Выбрать подписку"), page, [this] { navigate("plans"); }));
    }
}

// The status dot and the status, green while the subscription is active.
QWidget* CabinetView::statusRow(const CabinetSubscription& s, QWidget* page) {
    const QColor tone = s.isActive(now_) ? kGreen : kOrange;
    auto* row = new QWidget(page);
    auto* sr = new QHBoxLayout(row);
    sr->setContentsMargins(0, 0, 0, 0);
    sr->setSpacing(9);
    auto* dot = new QWidget(row);
    dot->setObjectName(QStringLiteral("statusDot"));
    dot->setFixedSize(8, 8);
    // A radius of 4 is half of the 8 px side, which makes the square a circle.
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(tone.name()));
    sr->addWidget(dot, 0, Qt::AlignVCenter);
    QLabel* status = label(u8(s.status(now_)), look::systemFont(21, QFont::DemiBold), row, tone);
    status->setObjectName(QStringLiteral("subscriptionStatus"));
    sr->addWidget(status, 1);
    return row;
}

// The devices: the heading with the count, a row each, the add button, and
// the spinner while one is being removed.
void CabinetView::addDeviceRows(const CabinetData& d, QWidget* page, QVBoxLayout* b) {
    QLabel* heading = label(u8("Устройства · " + std::to_string(d.devices.size()) + " из " +
                               std::to_string(d.subscription.devices_limit)),
                            look::systemFont(18, QFont::DemiBold), page);
    heading->setObjectName(QStringLiteral("devicesHeading"));
    b->addWidget(heading);
    spaceAbove(b, 14);
    // A failure locks the list too, as it may be out of date: removing or adding from it waits for
    // a refresh, which clears the text when it starts.
    const bool locked = loading_ || removing_ || !failure_.empty();
    for (const CabinetDevice& dev : d.devices) {
        b->addWidget(deviceRow(dev, locked, page));
        spaceAbove(b, 12);
    }
    if (d.devices.empty()) {
        QLabel* none = label(u8("Устройств пока нет"), VelorStyle::body(), page, mutedIn(this));
        none->setObjectName(QStringLiteral("noDevices"));
        b->addWidget(none);
        spaceAbove(b, 12);
    }
    QToolButton* add = textButton(Symbol::plus, u8("Добавить устройство"), 16, kLinkBlue, page);
    add->setObjectName(QStringLiteral("addDevice"));
    add->setMinimumHeight(36);
    add->setEnabled(!locked);
    QObject::connect(add, &QToolButton::clicked, this, [this] { navigate("add"); });
    b->addWidget(add, 0, Qt::AlignLeft);
    if (removing_) {
        spaceAbove(b, 10);
        b->addWidget(removalSpinner(page));
    }
}

// A device: its symbol, its name over "Это устройство" or its platform, and
// the remove button for any but this one, disabled while the list is locked.
QWidget* CabinetView::deviceRow(const CabinetDevice& dev, bool locked, QWidget* page) {
    const QColor muted = mutedIn(this);
    auto* row = new QWidget(page);
    row->setObjectName(QStringLiteral("device"));
    row->setProperty("deviceId", u8(dev.id));
    row->setMinimumHeight(48);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(12);
    auto* icon = new SymbolView(deviceSymbol(dev.symbol()), 24, row);
    icon->setColour(muted);
    icon->setFixedWidth(28);
    r->addWidget(icon, 0, Qt::AlignVCenter);
    QVBoxLayout* t;
    QWidget* texts = cabinetColumn(row, 3, &t);
    auto* name = new Paragraph(u8(dev.displayName()), texts);
    name->setObjectName(QStringLiteral("deviceName"));
    name->setFont(look::systemFont(16, QFont::Medium));
    name->setSpacing(0);
    name->setMaximumLines(2);
    t->addWidget(name);
    // The mark of this device takes precedence over its platform. Another device with no platform
    // gets the name alone, with no empty second line.
    if (dev.current)
        t->addWidget(label(u8("Это устройство"), look::systemFont(14), texts, kGreen));
    else if (!dev.platform.empty())
        t->addWidget(label(u8(dev.platform), look::systemFont(14), texts, muted));
    r->addWidget(texts, 1, Qt::AlignVCenter);
    if (!dev.current) {
        QToolButton* trash = symbolButton(Symbol::trash, 36, 16, muted, row);
        trash->setObjectName(QStringLiteral("removeDevice"));
        trash->setAccessibleName(u8("Удалить устройство " + dev.displayName()));
        trash->setEnabled(!locked);
        // The symbol is a widget with its own colour and does not follow the button's disabled
        // state, so it is faded by hand.
        if (locked) trash->findChild<SymbolView*>()->setColour(look::withAlpha(muted, 0.4));
        // Captures the device by value: dev lies in cabinet_, which may be replaced before the
        // click.
        QObject::connect(trash, &QToolButton::clicked, this, [this, dev] { askRemoval(dev); });
        r->addWidget(trash, 0, Qt::AlignVCenter);
    }
    return row;
}

QWidget* CabinetView::removalSpinner(QWidget* page) {
    auto* spin = new QWidget(page);
    spin->setObjectName(QStringLiteral("removalSpinner"));
    auto* r = new QHBoxLayout(spin);
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(8);
    r->addWidget(new SmallSpinner(spin));
    r->addWidget(plainLabel(u8("Удаление устройства…"), look::systemFont(14), spin));
    r->addStretch(1);
    return spin;
}

QWidget* CabinetView::plans(const CabinetData& d) {
    QVBoxLayout* b;
    QWidget* page = cabinetColumn(column_, 18, &b);
    page->setObjectName(QStringLiteral("plansPage"));
    const QColor muted = mutedIn(this);
    // The rows are buttons, whose own palette would colour their labels.
    const QColor text = palette().color(QPalette::WindowText);
    b->addWidget(label(u8("Подписка на месяц"), look::systemFont(21, QFont::DemiBold), page));
    if (d.plans.empty()) b->addWidget(label(u8("Доступные тарифы появятся здесь после обновления."), VelorStyle::body(), page, muted));
    for (const CabinetPlan& p : d.plans) {
        QVBoxLayout* e;
        QWidget* entry = cabinetColumn(page, 0, &e);
        auto* row = new QPushButton(entry);
        row->setObjectName(QStringLiteral("plan"));
        row->setProperty("planId", u8(p.id));
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"));
        auto* r = new QHBoxLayout(row);
        r->setContentsMargins(0, 10, 0, 10);
        r->setSpacing(12);
        // With a single plan there is nothing to choose between, so no mark is shown; load selects
        // it by itself.
        if (d.plans.size() >= 2) {
            const bool chosen = selectedPlan_ == p.id;
            auto* mark = new SymbolView(chosen ? Symbol::largecircleFillCircle : Symbol::circle, 18, row);
            mark->setObjectName(QStringLiteral("planMark"));
            mark->setColour(text);
            // Lets clicks on the mark through to the row button beneath. texts and price have the
            // same attribute, which for texts covers the labels inside it as well.
            mark->setAttribute(Qt::WA_TransparentForMouseEvents);
            r->addWidget(mark, 0, Qt::AlignVCenter);
        }
        QVBoxLayout* t;
        QWidget* texts = cabinetColumn(row, 4, &t);
        texts->setAttribute(Qt::WA_TransparentForMouseEvents);
        QLabel* title = label(p.firstMonth() ? u8("Первый месяц") : u8(p.name), look::systemFont(16, QFont::Medium), texts, text);
        title->setObjectName(QStringLiteral("planTitle"));
        t->addWidget(title);
        QLabel* details = label(u8(std::to_string(p.period_days) + " дней · " + p.devicesDescription()), look::systemFont(14), texts, muted);
        details->setObjectName(QStringLiteral("planDetails"));
        t->addWidget(details);
        r->addWidget(texts, 1);
        QLabel* price = label(u8(p.price()), look::systemFont(16, QFont::DemiBold), row, text);
        // Keeps the price on one line; the texts beside it have the stretch and wrap instead.
        price->setWordWrap(false);
        price->setObjectName(QStringLiteral("planPrice"));
        price->setAttribute(Qt::WA_TransparentForMouseEvents);
        r->addWidget(price, 0, Qt::AlignVCenter);
        // Under the row's style sheet a label's own palette is not used for its
        // text: the colour has to come from a style sheet too.
        for (auto [l, c] : {std::pair{title, text}, std::pair{details, muted}, std::pair{price, text}})
            l->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.name(QColor::HexArgb)));
        // A push button's size hint comes from its own text, here empty, and not from the layout
        // inside it, so the height is taken from the layout once the labels are in.
        row->setMinimumHeight(r->sizeHint().height());
        QObject::connect(row, &QPushButton::clicked, this, [this, id = p.id] { choosePlan(id); });
        e->addWidget(row);
        // A first-month plan shows that in place of its name, and the price that follows goes
        // below the row, outside the button.
        if (p.firstMonth()) {
            QLabel* renewal = label(u8("Далее " + p.renewalPrice() + " в месяц."), VelorStyle::body(), entry, muted);
            renewal->setObjectName(QStringLiteral("planRenewal"));
            e->addWidget(renewal);
        }
        b->addWidget(entry);
    }
    if (!d.plans.empty()) {
        QPushButton* go = primary(u8("Продолжить"), page, [this] { navigate("payment"); });
        go->setObjectName(QStringLiteral("continue"));
        // Only disables: primary() may already have turned the button off for a removal, and
        // enabling it here would undo that.
        if (selectedPlan_.empty() || loading_ || !failure_.empty()) go->setEnabled(false);
        b->addWidget(go);
    }
    QLabel* later = label(u8("Полгода и год планируем добавить в ближайшее время. Сообщим по email."), VelorStyle::body(), page, muted);
    later->setContentsMargins(0, 12, 0, 0);
    b->addWidget(later);
    return page;
}

QWidget* CabinetView::payment(const CabinetData& d) {
    QVBoxLayout* b;
    QWidget* page = cabinetColumn(column_, 16, &b);
    page->setObjectName(QStringLiteral("paymentPage"));
    b->addWidget(label(u8("Оплата пока недоступна"), look::systemFont(21, QFont::DemiBold), page));
    // Shows the terms of the chosen plan; when no plan has that id, the page simply has no terms
    // line.
    for (const CabinetPlan& p : d.plans) {
        if (p.id != selectedPlan_) continue;
        QLabel* terms = label(u8(p.priceTerms()), VelorStyle::body(), page, mutedIn(this));
        terms->setObjectName(QStringLiteral("paymentTerms"));
        b->addWidget(terms);
        break;
    }
    b->addWidget(primary(u8("Связаться с поддержкой"), page, [this] { navigate("help"); }));
    auto* back = new QPushButton(u8("Вернуться к тарифам"), page);
    back->setObjectName(QStringLiteral("backToPlans"));
    back->setFlat(true);
    back->setCursor(Qt::PointingHandCursor);
    // A style sheet's text colour is the application's unless it names one.
    back->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                            .arg(palette().color(QPalette::WindowText).name(QColor::HexArgb)));
    QObject::connect(back, &QPushButton::clicked, this, [this] { navigate("plans"); });
    b->addWidget(back, 0, Qt::AlignLeft);
    return page;
}

QWidget* CabinetView::addDevice(const CabinetData& d) {
    QVBoxLayout* b;
    QWidget* page = cabinetColumn(column_, 24, &b);
    const QColor muted = mutedIn(this);
    QFont semibold = VelorStyle::body();
    semibold.setWeight(QFont::DemiBold);
    // At or above the limit the page offers just the way back to the devices, where one can be
    // removed. 3 devices of 3 count as full, and so does a limit of 0 with no device.
    if (static_cast<int64_t>(d.devices.size()) >= d.subscription.devices_limit) {
        page->setObjectName(QStringLiteral("seatsTaken"));
        b->addWidget(label(u8("Все места заняты"), VelorStyle::title(), page));
        // The second step of this form is blank.
        b->addWidget(primary(u8("К устройствам"), page, [this] { navigate("overview"); }));
        return page;
    }
    page->setObjectName(QStringLiteral("addDevicePage"));
    b->addWidget(label(u8("Подключите новое устройство"), VelorStyle::title(), page));
    QVBoxLayout* s1;
    QWidget* one = cabinetColumn(page, 8, &s1);
    s1->addWidget(label(u8("1. Скачайте и откройте Велор"), semibold, one));
    s1->addWidget(label(u8("На устройстве, которое хотите подключить."), VelorStyle::body(), one, muted));
    auto* download = new BorderedButton(u8("Скачать Велор"), BorderedButton::Size::large, one);
    download->setObjectName(QStringLiteral("download"));
    QObject::connect(download, &QPushButton::clicked, this, [] { urlOpener()(CabinetLinks::download()); });
    s1->addWidget(download, 0, Qt::AlignLeft);
    b->addWidget(one);
    QVBoxLayout* s2;
    QWidget* two = cabinetColumn(page, 8, &s2);
    s2->addWidget(label(u8("2. Выберите способ входа"), semibold, two));
    s2->addWidget(label(u8("Войдите с вашим email и кодом из письма. Или выберите вход через другое устройство — на экране "
                           "появится код на 5 минут."),
                        VelorStyle::body(), two, muted));
    b->addWidget(two);
    // Leads to the page whose view renderBody creates and then keeps until another page is chosen
    // or the data is dropped.
    b->addWidget(primary(u8("Ввести код нового устройства"), page, [this] { navigate("approve"); }));
    return page;
}

// Takes no cabinet data, unlike the other pages, which is what lets renderBody show it when
// loading has failed.
QWidget* CabinetView::help() {
    QVBoxLayout* b;
    QWidget* page = cabinetColumn(column_, 20, &b);
    page->setObjectName(QStringLiteral("helpPage"));
    page->setFont(look::systemFont(16));
    b->addWidget(label(u8("Поддержка Велора"), look::systemFont(21, QFont::DemiBold), page));
    const QColor accent = VelorStyle::accent().in(palette());
    QToolButton* chat = textButton(Symbol::bubbleLeft, u8("Написать в Telegram"), 16, accent, page);
    chat->setObjectName(QStringLiteral("chatLink"));
    QObject::connect(chat, &QToolButton::clicked, this, [] { urlOpener()(CabinetLinks::chat()); });
    QToolButton* mail = textButton(Symbol::envelope, u8("Написать на email"), 16, accent, page);
    mail->setObjectName(QStringLiteral("mailLink"));
    QObject::connect(mail, &QToolButton::clicked, this, [] { urlOpener()(CabinetLinks::mail()); });
    b->addWidget(chat, 0, Qt::AlignLeft);
    b->addWidget(mail, 0, Qt::AlignLeft);
    return page;
}

}  // namespace velor::app
