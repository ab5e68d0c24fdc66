/*
 * Paints three dots and fades their hover look in and out. Enter, leave, press, show and hide
 * events all end in setHover, which aims one animation at 0 or 1; its ticks write fade_ and
 * repaint, and paintEvent derives both colours from fade_. Where Qt sends no enter or leave,
 * pointerInside asks for the real cursor position instead.
 */
#include "app/views/more_dots.h"

#include <QCursor>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

#include "app/views/look.h"

namespace velor::app {
namespace {

QColor mix(const QColor& a, const QColor& b, double t) {
    auto m = [t](float x, float y) { return x + (y - x) * static_cast<float>(t); };
    return QColor::fromRgbF(m(a.redF(), b.redF()), m(a.greenF(), b.greenF()), m(a.blueF(), b.blueF()),
                            m(a.alphaF(), b.alphaF()));
}

}  // namespace

MoreDots::MoreDots(QWidget* parent) : QToolButton(parent), anim_(new QVariantAnimation(this)) {
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::NoFocus);
    anim_->setDuration(120);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        fade_ = v.toDouble();
        update();
    });
}

void MoreDots::setHover(bool hover) {
    if (hover_ == hover) return;
    hover_ = hover;
    anim_->stop();
    // Starts from the present fade, so a pointer that leaves midway turns the fade back without a
    // jump.
    anim_->setStartValue(fade_);
    anim_->setEndValue(hover ? 1.0 : 0.0);
    anim_->start();
}

void MoreDots::enterEvent(QEnterEvent* e) {
    setHover(true);
    QToolButton::enterEvent(e);
}

void MoreDots::leaveEvent(QEvent* e) {
    setHover(false);
    QToolButton::leaveEvent(e);
}

bool MoreDots::pointerInside() const { return isVisible() && rect().contains(mapFromGlobal(QCursor::pos())); }

void MoreDots::mousePressEvent(QMouseEvent* e) {
    // The press may run a menu's own event loop, and the button can be destroyed in it.
    QPointer<MoreDots> self(this);
    QToolButton::mousePressEvent(e);
    if (self) setHover(pointerInside());
}

void MoreDots::showEvent(QShowEvent* e) {
    QToolButton::showEvent(e);
    setHover(pointerInside());
}

void MoreDots::hideEvent(QHideEvent* e) {
    QToolButton::hideEvent(e);
    setHover(false);
    // Hidden, nothing to fade: shown again, it starts from the pointer.
    anim_->stop();
    // Stopping leaves fade_ wherever the animation had brought it, so it is cleared by hand.
    fade_ = 0;
}

void MoreDots::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    if (fade_ > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(look::withAlpha(look::primary(pal), 0.1 * fade_));
        p.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(mix(look::secondary(pal), look::primary(pal), fade_));
    const double x = (kWidth - kDot) / 2.0;
    // The column is 3 * 3 + 2 * 2 = 13 high, so top is 7.5 and the dots start at 7.5, 12.5 and
    // 17.5.
    const double top = (kHeight - (3 * kDot + 2 * kGap)) / 2.0;
    for (int i = 0; i < 3; ++i) p.drawEllipse(QRectF(x, top + i * (kDot + kGap), kDot, kDot));
}

}  // namespace velor::app
