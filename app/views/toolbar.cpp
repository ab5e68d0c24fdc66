/*
 * Builds the toolbar's controls and its menu, and carries data both ways between them and the main
 * window. apply() pushes a new look into the badge, the warning icon, the popover and the menu;
 * clicks go back to the source or to the two callbacks given at construction. The popover can
 * close by itself, as popups do, so its closed() signal reports that to the owner of the open
 * flag. The same signal also follows the hide() that apply() makes, so the callback must accept
 * being told of a closing it asked for.
 */
#include "app/views/toolbar.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/views/look.h"
#include "app/views/main_source.h"
#include "app/views/menu_style.h"
#include "app/views/more_dots.h"
#include "app/views/qtext.h"
#include "app/views/subscription_badge_button.h"
#include "app/views/symbols.h"

namespace velor::app {
namespace {

}  // namespace

// The anchor is both parent and reference point: it is used without a null check, and the popover
// is destroyed with it.
VPNPopover::VPNPopover(QWidget* anchor) : QFrame(anchor, Qt::Popup), anchor_(anchor), label_(new QLabel(this)) {
    setObjectName(QStringLiteral("vpnWarningPopover"));
    // Only the rounded body and its arrow are drawn; the rest of the
    // rectangle is see-through, and cut away where nothing composes windows.
    setAttribute(Qt::WA_TranslucentBackground);
    label_->setObjectName(QStringLiteral("vpnWarningText"));
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(look::systemFont(look::kCalloutPx));
    auto* box = new QVBoxLayout(this);
    // The arrow takes the top 7 pixels of the frame, so the text starts at 14 + 7 = 21 and keeps
    // its full padding inside the body.
    box->setContentsMargins(kPadding, kPadding + kArrow, kPadding, kPadding);
    box->addWidget(label_);
    setFixedWidth(kWidth);
}

void VPNPopover::setText(const QString& text) {
    label_->setText(text);
    // The width is fixed, so only the height follows the wrapped text. If the popover is showing,
    // the resize also renews its mask.
    adjustSize();
}

QString VPNPopover::text() const { return label_->text(); }

void VPNPopover::open() {
    adjustSize();
    QPoint below = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
    QPoint at(below.x() - width() / 2, below.y());
    QWidget* window = anchor_->window();
    // The limits are the window less kInset at either side, cut to the usable part of the screen.
    // For a window at x 100, 400 wide, they are 108 to 491.
    QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    inside.adjust(kInset, 0, -kInset, 0);
    if (QScreen* screen = anchor_->screen()) inside = inside.intersected(screen->availableGeometry());
    // With those limits the left edge may lie between 108 and 491 + 1 - 290 = 202; an anchor
    // centred at 160 asks for 15 and gets 108. The inner max keeps the bounds in order when the
    // space is narrower than the popover, in which case the left limit wins.
    at.setX(std::clamp(at.x(), inside.left(), std::max(inside.left(), inside.right() + 1 - width())));
    move(at);
    show();
    // Comes after the move, because outline() works out the arrow's tip from where the popover now
    // stands.
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
}

QPainterPath VPNPopover::outline() const {
    // The rounded body under the arrow, which points at the anchor's middle.
    int tip = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, 0)).x() - mapToGlobal(QPoint(0, 0)).x();
    // Keeps the arrow's base off the rounded corners: at a width of 290 the tip stays between 17
    // and 273. A popover at x 108 under an anchor centred at 160 has its tip at 52.
    tip = std::clamp(tip, kArrow + static_cast<int>(kRadius) + 2, width() - kArrow - static_cast<int>(kRadius) - 2);
    // The half-pixel inset puts the one-pixel border on whole pixels, so it is sharp and isn't
    // clipped at the edges.
    QRectF body = QRectF(rect()).adjusted(0.5, kArrow + 0.5, -0.5, -0.5);
    QPainterPath round;
    round.addRoundedRect(body, kRadius, kRadius);
    QPainterPath arrow;
    // The base reaches one pixel into the body so that the two shapes overlap and unite into one
    // outline, with no border line between arrow and body.
    arrow.moveTo(tip - kArrow, body.top() + 1);
    arrow.lineTo(tip, 0.5);
    arrow.lineTo(tip + kArrow, body.top() + 1);
    arrow.closeSubpath();
    return round.united(arrow);
}

void VPNPopover::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    // The old mask would cut off a popover that has grown. A hidden one needs nothing here, since
    // open() sets the mask.
    if (isVisible()) setMask(QRegion(outline().toFillPolygon().toPolygon()));
}

void VPNPopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    p.setPen(QPen(look::tertiary(pal), 1));
    p.setBrush(pal.color(QPalette::Base));
    p.drawPath(outline());
}

void VPNPopover::mousePressEvent(QMouseEvent* e) {
    // A press on the icon that opened it only closes it: it must not come
    // back to the icon and open it again.
    QPoint onAnchor = anchor_->mapFromGlobal(e->globalPosition().toPoint());
    // An open popup also receives presses outside its own rectangle, so both tests are needed. The
    // attribute must be set before the base class handles the press, because that is what closes
    // the popup and leads to the replay.
    if (!rect().contains(e->position().toPoint()) && anchor_->rect().contains(onAnchor))
        setAttribute(Qt::WA_NoMouseReplay);
    QFrame::mousePressEvent(e);
}

void VPNPopover::hideEvent(QHideEvent* e) {
    QFrame::hideEvent(e);
    // Sent from the hide event, so it covers a press outside, the Escape key and a hide() from
    // code alike.
    emit closed();
}

Toolbar::Toolbar(MainSource& source, std::function<void()> flipWarning, std::function<void()> warningClosed,
                 QWidget* parent)
    : QWidget(parent), source_(source) {
    setObjectName(QStringLiteral("toolbar"));
    setFixedHeight(kHeight);

    // Starts as signed out with no end date; the first apply() supplies the real account.
    badge_ = new SubscriptionBadgeButton(false, false, std::nullopt, [this] { source_.showAccount(); }, this);

    warning_ = new QToolButton(this);
    warning_->setObjectName(QStringLiteral("vpnWarningButton"));
    warning_->setFixedSize(28, 28);
    warning_->setIconSize(QSize(18, 18));
    warning_->setAutoRaise(true);
    warning_->setFocusPolicy(Qt::NoFocus);
    warning_->setIcon(symbolIcon(Symbol::network, look::secondary(palette()), 18));
    warning_->hide();
    // Called without a check, as is warningClosed below, so both callbacks must be non-empty.
    QObject::connect(warning_, &QToolButton::clicked, this, [flipWarning = std::move(flipWarning)] { flipWarning(); });

    popover_ = new VPNPopover(warning_);
    QObject::connect(popover_, &VPNPopover::closed, this, [warningClosed = std::move(warningClosed)] { warningClosed(); });

    dots_ = new MoreDots(this);
    dots_->setObjectName(QStringLiteral("settingsButton"));
    dots_->setToolTip(u8(mainTexts::kSettings));
    dots_->setPopupMode(QToolButton::InstantPopup);
    menu_ = new QMenu(dots_);
    menu_->setObjectName(QStringLiteral("settingsMenu"));
    useMenuMarks(*menu_);
    dots_->setMenu(menu_);

    launchAtLogin_ = addToggle(
        menu_, mainTexts::kLaunchAtLogin, "launchAtLoginItem", [](const MainInputs& in) { return in.launchAtLogin; },
        [this](bool on) { source_.setLaunchAtLogin(on); });
    autoconnect_ = addToggle(
        menu_, mainTexts::kAutoconnect, "autoconnectItem", [](const MainInputs& in) { return in.status.autoconnect; },
        [this](bool on) { source_.setAutoconnect(on); });
    menu_->addSeparator();
    QAction* account = menu_->addAction(u8(mainTexts::kAccount), this, [this] { source_.showAccount(); });
    account->setObjectName(QStringLiteral("accountItem"));
    QAction* check = menu_->addAction(u8(mainTexts::kCheckUpdates), this, [this] { source_.checkUpdates(); });
    check->setObjectName(QStringLiteral("checkUpdatesItem"));
    autoUpdate_ = addToggle(
        menu_, mainTexts::kAutoUpdate, "autoUpdateItem", [](const MainInputs& in) { return in.autoUpdate; },
        [this](bool on) { source_.setAutomaticUpdates(on); });

    const QColor ink = look::primary(palette());
    QMenu* logs = menu_->addMenu(symbolIcon(Symbol::document, ink, 16), u8(mainTexts::kLogs));
    logs->setObjectName(QStringLiteral("logsMenu"));
    logs->menuAction()->setObjectName(QStringLiteral("logsItem"));
    export_ = logs->addAction(symbolIcon(Symbol::share, ink, 16), u8(mainTexts::kExport), this,
                              [this] { source_.exportLogs(); });
    export_->setObjectName(QStringLiteral("exportLogsItem"));
    clear_ = logs->addAction(symbolIcon(Symbol::trash, ink, 16), u8(mainTexts::kClear), this,
                             [this] { source_.clearLogs(); });
    clear_->setObjectName(QStringLiteral("clearLogsItem"));

    // The marks are read afresh whenever the menu opens.
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] {
        MainInputs in = source_.inputs();
        // Only the marks and the export item are taken from this look; the badge, the warning and
        // the popover change in apply() alone.
        syncMenu(mainLook(in, {}));
    });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(badge_, 0, Qt::AlignTop);
    row->addWidget(warning_, 0, Qt::AlignTop);
    // The stretch holds the dots at the right edge whether or not the warning icon is taking up
    // room.
    row->addStretch(1);
    row->addWidget(dots_, 0, Qt::AlignTop);
}

QAction* Toolbar::addToggle(QMenu* menu, const char* text, const char* name,
                            std::function<bool(const MainInputs&)> read, std::function<void(bool)> write) {
    QAction* a = menu->addAction(u8(text));
    a->setObjectName(QString::fromLatin1(name));
    a->setCheckable(true);
    // Listens to triggered, which a user's choice sends but setChecked() does not, so syncing the
    // marks never writes to the source. With the model off, choosing the item gives on = true; the
    // mark goes back to off, then write(true) is called.
    QObject::connect(a, &QAction::triggered, this, [this, a, read = std::move(read), write = std::move(write)](bool on) {
        a->setChecked(read(source_.inputs()));
        write(on);
    });
    return a;
}

void Toolbar::syncMenu(const MainLook& look) {
    launchAtLogin_->setChecked(look.launchAtLoginChecked);
    autoconnect_->setChecked(look.autoconnectChecked);
    autoUpdate_->setChecked(look.autoUpdateChecked);
    export_->setText(u8(look.exportText));
    export_->setEnabled(look.exportEnabled);
}

// Safe to repeat with the same look: the popover is touched only when its visibility differs from
// the flag. The owner must clear that flag when warningClosed is called, or the next apply() opens
// a dismissed popover again.
void Toolbar::apply(const MainLook& look, const MainInputs& in) {
    badge_->setAccount(in.signedIn, in.subscriptionActive, in.endsAt);
    warning_->setVisible(look.vpnIcon);
    QString warning = look::qs(look.vpnWarning);
    warning_->setToolTip(look::plainToolTip(warning));
    warning_->setAccessibleName(warning);
    // Set before open(), so that the popover is measured and placed with the new text.
    popover_->setText(warning);
    if (look.popoverOpen && !popover_->isVisible())
        popover_->open();
    else if (!look.popoverOpen && popover_->isVisible())
        popover_->hide();
    syncMenu(look);
}

}  // namespace velor::app
