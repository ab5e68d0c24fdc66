/*
 * Shows an account's subscription state as a rounded, tinted button that runs a given action when
 * clicked. The account's three values are stored, and reevaluate builds the badge from them and
 * the current time, then passes its title to the button's text, which sizeHint and paintEvent use.
 * It runs at construction, when setAccount brings a different account, and on each tick, since the
 * badge can change through time alone. Hover is separate: it moves hover_ between 0 and 1, and the
 * fill and border opacities follow.
 */
#include "app/views/subscription_badge_button.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include "app/views/look.h"
#include "app/views/symbols.h"
#include "app/views/velor_style.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

constexpr int kSymbolPx = 12;
constexpr int kSymbolGap = 4;
constexpr int kTickMs = 60'000;
constexpr int kHoverMs = 120;

QFont badgeFont() { return look::systemFont(SubscriptionBadgeButton::kFontPx, QFont::Medium); }

}  // namespace

SubscriptionBadgeButton::SubscriptionBadgeButton(bool signedIn, bool active, std::optional<int64_t> endsAt,
                                                 std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent),
      signedIn_(signedIn),
      active_(active),
      endsAt_(endsAt),
      badge_(signedIn, active, endsAt, velor::now()),
      hoverMotion_(new QVariantAnimation(this)),
      schedule_(new QTimer(this)) {
    setObjectName(QStringLiteral("subscriptionBadge"));
    // sizeHint measures with font() and paintEvent draws with it, so the measured width fits the
    // drawn title.
    setFont(badgeFont());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_Hover);
    hoverMotion_->setDuration(kHoverMs);
    hoverMotion_->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(hoverMotion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        hover_ = v.toDouble();
        update();
    });
    // The action lives in this connection and may be empty, in which case a click does nothing
    // here.
    QObject::connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    QObject::connect(schedule_, &QTimer::timeout, this, &SubscriptionBadgeButton::tick);
    // With manualTicks set the timer never starts, and time moves the badge on only when tick is
    // called directly.
    if (!viewSettings().manualTicks) schedule_->start(kTickMs);
    // badge_ is already built, but the text and the accessible names are set only in here.
    reevaluate();
}

void SubscriptionBadgeButton::setAccount(bool signedIn, bool active, std::optional<int64_t> endsAt) {
    // The same account says nothing new: the passing of time is the tick's.
    if (signedIn == signedIn_ && active == active_ && endsAt == endsAt_) return;
    signedIn_ = signedIn;
    active_ = active;
    endsAt_ = endsAt;
    reevaluate();
}

void SubscriptionBadgeButton::tick() { reevaluate(); }

void SubscriptionBadgeButton::reevaluate() {
    SubscriptionBadge b(signedIn_, active_, endsAt_, velor::now());
    // Compared before badge_ is replaced. The title alone decides the width, so a change of tone
    // needs a repaint but no new layout.
    bool resize = b.title != badge_.title;
    badge_ = std::move(b);
    QString title = look::qs(badge_.title);
    setText(title);
    setAccessibleName(QString::fromUtf8(signedIn_ ? "Открыть личный кабинет" : "Войти в Велор"));
    setAccessibleDescription(title);
    if (resize) updateGeometry();
    update();
}

QColor SubscriptionBadgeButton::toneColour() const {
    if (auto rgb = toneRgb(badge_.tone))
        return QColor::fromRgbF(static_cast<float>(rgb->r), static_cast<float>(rgb->g), static_cast<float>(rgb->b));
    // A tone with no colour of its own takes the muted one from the palette, and so follows the
    // widget's look.
    return VelorStyle::muted().in(palette());
}

QString SubscriptionBadgeButton::symbol() const { return QString::fromLatin1(symbolName(Symbol::calendar)); }

// Hover doubles both: the fill goes from 0.1 to 0.2 and the border from 0.4 to 0.8.
double SubscriptionBadgeButton::fillOpacity() const { return 0.1 + 0.1 * hover_; }
double SubscriptionBadgeButton::borderOpacity() const { return 0.4 + 0.4 * hover_; }

QSize SubscriptionBadgeButton::sizeHint() const {
    // The title at its ideal width: never cut or wrapped.
    QFontMetrics fm(font());
    // A title 80 wide gives 12 + 4 + 80 = 96 plus the padding on both sides. paintEvent places the
    // symbol and text by the same sums.
    return {kPadH + kSymbolPx + kSymbolGap + fm.horizontalAdvance(text()) + kPadH, kHeight};
}

void SubscriptionBadgeButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tone = toneColour();
    QRectF face = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);  // the border inside the edge
    QPainterPath shape;
    shape.addRoundedRect(face, kRadius, kRadius);
    p.fillPath(shape, look::withAlpha(tone, fillOpacity()));
    p.setPen(QPen(look::withAlpha(tone, borderOpacity()), 1));
    p.drawPath(shape);
    QRectF symbolBox(kPadH, (height() - kSymbolPx) / 2.0, kSymbolPx, kSymbolPx);
    drawSymbol(p, Symbol::calendar, symbolBox, tone, 1.2);
    p.setPen(tone);
    p.setFont(font());
    // At the hinted width this leaves exactly the title's advance; the extra 1 is slack against
    // clipping its last glyph.
    p.drawText(QRectF(kPadH + kSymbolPx + kSymbolGap, 0, width() - kPadH * 2 - kSymbolPx - kSymbolGap + 1, height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void SubscriptionBadgeButton::setHovered(bool on) {
    if (on == hovered_) return;
    hovered_ = on;
    hoverMotion_->stop();
    double target = on ? 1 : 0;
    // With reduced motion the end state is set at once. The animation was stopped above, so no
    // late tick can overwrite it.
    if (viewSettings().reduceMotion) {
        hover_ = target;
        update();
        return;
    }
    // Begins at the current value, so a quick leave and return does not flicker.
    hoverMotion_->setStartValue(hover_);
    hoverMotion_->setEndValue(target);
    hoverMotion_->start();
}

void SubscriptionBadgeButton::enterEvent(QEnterEvent* e) {
    QAbstractButton::enterEvent(e);
    setHovered(true);
}

void SubscriptionBadgeButton::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    setHovered(false);
}

void SubscriptionBadgeButton::hideEvent(QHideEvent* e) {
    // Gone from the screen under the pointer: no longer hovered.
    if (hovered_) {
        // Reset directly, as setHovered(false) could start a fade on a badge nobody sees and leave
        // part of it for the next show.
        hovered_ = false;
        hoverMotion_->stop();
        hover_ = 0;
    }
    QAbstractButton::hideEvent(e);
}

}  // namespace velor::app
