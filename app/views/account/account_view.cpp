/*
 * Chooses what the account window shows from the model and rebuilds it when that choice changes.
 * Core's changed signal drives both levels: AccountView picks the import, cabinet or sign-in page,
 * and SignInPage picks the branch inside its own page. Both compare the new choice with the one
 * they hold; if it differs, the old child widget is deleted and a new one made, otherwise the
 * child stays with its state. User actions such as closing or installing go to Core.
 */
#include "app/views/account/account_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/core.h"
#include "app/views/account/account_access_view.h"
#include "app/views/account/cabinet_view.h"
#include "app/views/account/cabinet_window.h"
#include "app/views/account/device_sign_in_view.h"
#include "app/views/look.h"
#include "app/views/qtext.h"
#include "app/views/symbols.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

constexpr int kHeadlinePx = 13;


QToolButton* closeSymbolButton(QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QStringLiteral("closeButton"));
    b->setAccessibleName(u8("Закрыть"));
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    auto* mark = new SymbolView(Symbol::xmark, 14, b);
    mark->setObjectName(QStringLiteral("closeSymbol"));
    // The pages that have it are dark.
    mark->setColour(look::withAlpha(darkPalette().color(QPalette::WindowText), 0.7));
    b->setFixedSize(20, 20);
    // The 14 px symbol at offset 3 is centred in the 20 px button, 3 + 14 + 3; changing one number
    // means changing the others.
    mark->move(3, 3);
    return b;
}

// A header row: the title, a flexible space and the close control.
QWidget* header(const char* title, QWidget* close, QWidget* parent) {
    auto* h = new QWidget(parent);
    auto* row = new QHBoxLayout(h);
    row->setContentsMargins(20, 20, 20, 20);
    row->addWidget(plainLabel(u8(title), look::systemFont(kHeadlinePx, QFont::Bold), h), 0, Qt::AlignVCenter);
    row->addStretch(1);
    close->setParent(h);
    row->addWidget(close, 0, Qt::AlignVCenter);
    return h;
}


QScrollArea* scroller(QWidget* content, QWidget* parent) {
    auto* s = new QScrollArea(parent);
    s->setWidgetResizable(true);
    s->setFrameShape(QFrame::NoFrame);
    s->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    s->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    s->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    s->setWidget(content);
    pageScrollBars(s);
    return s;
}

}  // namespace

// --- SignInPage ---

SignInPage::SignInPage(Core& core, QWidget* parent)
    : QWidget(parent), core_(core), branch_(signInBranch(core.status(), core.helperChecking())) {
    setObjectName(QStringLiteral("signInPage"));
    darkPage(this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    // Made without a parent, as header() gives it one below. close_ stays usable because the
    // header lives as long as the page.
    close_ = closeSymbolButton(nullptr);
    QObject::connect(close_, &QToolButton::clicked, this, [this] { core_.setShowAccount(false); });
    box->addWidget(header("Вход в Велор", close_, this));
    box->addWidget(divider(this));
    auto* content = new QWidget;
    content_ = new QVBoxLayout(content);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(0);
    // The stretch is the layout's last item, so makeBranch, inserting at index 0, keeps the branch
    // at the top.
    content_->addStretch(1);
    box->addWidget(scroller(content, this), 1);
    QObject::connect(&core_, &Core::changed, this, &SignInPage::render);
    // render makes a branch only when the choice differs from branch_, which the initialiser has
    // already set, so the first one is made here. render then fills in the prepare button, which
    // makeBranch leaves without a text.
    makeBranch();
    render();
}

// Looked up anew at each call, so no pointer outlasts its branch; the result is null while the
// checking or prepare branch shows.
DeviceSignInView* SignInPage::methods() const {
    return branchView_ ? branchView_->findChild<DeviceSignInView*>() : nullptr;
}

void SignInPage::makeBranch() {
    // At once, as the root's page: the branch changes only when a reply's
    // status is published, never inside a slot of the branch.
    delete branchView_;
    // The button was a child of the branch just deleted; without this, render would write to a
    // dead widget. The prepare case alone sets it again.
    prepare_ = nullptr;
    QWidget* parent = content_->parentWidget();
    QWidget* v;
    switch (branch_) {
        case SignInBranch::checking: {
            v = new QWidget(parent);
            v->setObjectName(QStringLiteral("helperCheck"));
            auto* row = new QHBoxLayout(v);
            row->setContentsMargins(26, 26, 26, 26);
            row->setSpacing(8);
            row->addWidget(new SmallSpinner(v), 0, Qt::AlignVCenter);
            row->addWidget(plainLabel(u8("Проверяю помощника…"), VelorStyle::body(), v), 0, Qt::AlignVCenter);
            row->addStretch(1);
            break;
        }
        case SignInBranch::prepare: {
            v = new QWidget(parent);
            v->setObjectName(QStringLiteral("preparePrompt"));
            auto* col = new QVBoxLayout(v);
            col->setContentsMargins(26, 26, 26, 26);
            col->setSpacing(24);
            col->addWidget(plainLabel(u8("Подготовьте Велор"), VelorStyle::title(), v));
            col->addWidget(paragraph(u8("Установите системный помощник. macOS попросит пароль администратора. "
                                        "Это нужно один раз для подключения VPN."),
                                     v));
            prepare_ = new PrimaryButton({}, v);
            prepare_->setObjectName(QStringLiteral("prepareButton"));
            QObject::connect(prepare_, &QPushButton::clicked, this, [this] { core_.install(); });
            col->addWidget(prepare_, 0, Qt::AlignLeft);
            break;
        }
        case SignInBranch::methods:
        default: {
            v = new QWidget(parent);
            auto* col = new QVBoxLayout(v);
            col->setContentsMargins(26, 26, 26, 26);
            col->addWidget(new DeviceSignInView(core_, v));
            v->setObjectName(QStringLiteral("signInMethods"));
            break;
        }
    }
    branchView_ = v;
    content_->insertWidget(0, v);
    // A child added to a window already on screen stays hidden until it is shown.
    v->show();
}

void SignInPage::render() {
    SignInBranch now = signInBranch(core_.status(), core_.helperChecking());
    if (now != branch_) {
        branch_ = now;
        makeBranch();
    }
    // Done at each change, not just for a new branch, as busy and running can change while the
    // prompt stays. updateGeometry lets the layout take up the width of the new text.
    if (prepare_) {
        prepare_->setText(u8(core_.busy() ? "Подготовка…" : "Подготовить Велор"));
        prepare_->setEnabled(!core_.busy() && !core_.status().running);
        prepare_->updateGeometry();
    }
}

// --- AccountView ---

AccountView::AccountView(Core& core, QWidget* parent) : QWidget(parent), core_(core), page_(accountPage(core.account())) {
    setObjectName(QStringLiteral("accountView"));
    setFixedSize(kAccountWidth, kAccountHeight);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    QObject::connect(&core_, &Core::changed, this, &AccountView::render);
    // Called directly, since render returns when the choice equals page_, as it does at the start.
    makePage();
}

void AccountView::makePage() {
    // At once, out of the layout, the screen and the lookups. The page changes
    // only when a reply's account state is published from the event loop,
    // never inside a slot of the page; the one slot that runs a loop of its
    // own (the import's folder panel) touches nothing of the page after it,
    // and replies reach a page only through guarded calls.
    delete pageView_;
    // Captures the Core pointer and not this root, so the function a page keeps does not depend on
    // the root.
    auto close = [core = &core_] { core->setShowAccount(false); };
    switch (page_) {
        case AccountPage::import: pageView_ = new AccountAccessView(core_, close, this); break;
        case AccountPage::cabinet: pageView_ = new CabinetView(core_, close, this); break;
        case AccountPage::signIn:
        default: pageView_ = new SignInPage(core_, this); break;
    }
    layout()->addWidget(pageView_);
    pageView_->show();
    // appeared starts the cabinet's first load, so it runs once pageView_ is set and shown; the
    // other pages have no such step.
    if (auto* cabinet = qobject_cast<CabinetView*>(pageView_)) cabinet->appeared();
}

void AccountView::render() {
    AccountPage now = accountPage(core_.account());
    if (now == page_) return;
    // Stored before makePage, so a change reported while the page is being made is compared with
    // the new choice.
    page_ = now;
    makePage();
}

}  // namespace velor::app
