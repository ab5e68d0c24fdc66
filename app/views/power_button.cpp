/*
 * Draws a round button from its flags and two animated numbers, and limits the pointer to a circle
 * within the square widget. apply takes in new flags and sets the enabled state, the tooltip and
 * both animations from them. The spinner writes angle_ and the spring writes hover_, each asking
 * for a repaint, and paintEvent only reads them. Pointer events go through setInside, which
 * retargets the spring as apply does, so hover follows both the pointer and the flags.
 */
#include "app/views/power_button.h"

#include <QConicalGradient>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

#include "app/views/look.h"
#include "app/views/symbols.h"

namespace velor::app {
namespace {

constexpr double kRingDiameter = 78;
constexpr double kDiscDiameter = 64;
constexpr double kSymbolSide = 26;  // the 25-point semibold symbol
constexpr double kGlowRadius = 9;

// A damped spring released from 0 towards 1: response 0.26 s, damping
// fraction 0.65, over the animation's length.
qreal spring(qreal progress) {
    // With these numbers the curve passes 1 by about 7 % near 0.17 s and then settles. At 0.6 s it
    // is within a hundredth of a percent of 1, but not exactly there.
    constexpr double omega = 2 * std::numbers::pi / 0.26;
    constexpr double zeta = 0.65;
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    const double t = progress * PowerButton::kSpringMs / 1000.0;
    return 1 - std::exp(-zeta * omega * t) *
                   (std::cos(damped * t) + zeta / std::sqrt(1 - zeta * zeta) * std::sin(damped * t));
}

}  // namespace

PowerButton::PowerButton(QWidget* parent)
    : QAbstractButton(parent), spinner_(new QVariantAnimation(this)), spring_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("powerButton"));
    setFixedSize(kSide, kSide);
    // The circle's edge is crossed inside the widget, where no enter or leave comes, so moves are
    // needed with no button held too.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);

    spinner_->setStartValue(0.0);
    spinner_->setEndValue(360.0);
    spinner_->setDuration(kTurnMs);
    spinner_->setLoopCount(-1);
    connect(spinner_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        update();
    });

    QEasingCurve curve;
    curve.setCustomType(spring);
    spring_->setEasingCurve(curve);
    spring_->setDuration(kSpringMs);
    connect(spring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        hover_ = v.toDouble();
        update();
    });
    connect(spring_, &QVariantAnimation::finished, this, [this] {
        // The curve ends just short of its target; the exact value lets springTo see by == that
        // the face is already at rest.
        hover_ = spring_->endValue().toDouble();
        update();
    });
    // Called directly, since setFlags would return at once on equal flags and leave the enabled
    // state and tooltip unset.
    apply(flags_);
}

void PowerButton::setFlags(const PowerFlags& flags) {
    if (flags == flags_) return;
    apply(flags);
}

void PowerButton::apply(const PowerFlags& flags) {
    // Read before flags_ is overwritten: only the change into checking restarts the spinner, and
    // other flags changing during a check leave its angle alone.
    bool wasChecking = flags_.checking();
    flags_ = flags;
    setEnabled(flags_.enabled());
    setToolTip(QString::fromUtf8(flags_.tooltip()));
    if (flags_.checking() && !wasChecking) {
        spin();
    } else if (!flags_.checking()) {
        spinner_->stop();
        angle_ = 0;
    }
    // New flags can allow or forbid the hover look while the pointer stays still.
    springTo(hoverShown() ? 1 : 0);
    update();
}

bool PowerButton::spinning() const { return spinner_->state() == QAbstractAnimation::Running; }

void PowerButton::spin() {
    spinner_->stop();
    angle_ = 0;
    // A hidden button does not spin; showEvent calls this again if checking is still on.
    if (isVisible()) spinner_->start();
}

void PowerButton::springTo(double target) {
    // A spring already heading for the target runs on undisturbed; one heading elsewhere is
    // stopped and restarted from the hover_ it reached.
    if (spring_->state() == QAbstractAnimation::Running) {
        if (spring_->endValue().toDouble() == target) return;
        spring_->stop();
    } else if (hover_ == target) {
        return;
    }
    spring_->setStartValue(hover_);
    spring_->setEndValue(target);
    spring_->start();
}

bool PowerButton::inCircle(QPointF pos) const {
    // Taken in floating point the centre is (50, 50); QRect's integer centre would be (49, 49) and
    // shift the circle.
    QPointF d = pos - QRectF(rect()).center();
    return std::hypot(d.x(), d.y()) <= kRadius;
}

// QAbstractButton asks this before it takes a press, so the square's corners do not click.
bool PowerButton::hitButton(const QPoint& pos) const { return inCircle(pos); }

void PowerButton::setInside(bool inside) {
    if (inside_ == inside) return;
    inside_ = inside;
    springTo(hoverShown() ? 1 : 0);
}

void PowerButton::enterEvent(QEnterEvent* e) { setInside(inCircle(e->position())); }
void PowerButton::leaveEvent(QEvent*) { setInside(false); }

void PowerButton::mouseMoveEvent(QMouseEvent* e) {
    setInside(inCircle(e->position()));
    QAbstractButton::mouseMoveEvent(e);
}

void PowerButton::showEvent(QShowEvent*) {
    if (flags_.checking()) spin();
}

void PowerButton::hideEvent(QHideEvent*) { spinner_->stop(); }

void PowerButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (flags_.busy) p.setOpacity(0.45);
    const QColor tint = look::fromRgb(flags_.tint());
    const QPointF centre = QRectF(rect()).center();
    p.translate(centre);
    const double scale = 1 + 0.05 * hover_;
    p.scale(scale, scale);

    // The glow: the tint fading out around the ring.
    const double glow = std::clamp(hover_, 0.0, 1.0) * 0.4;
    if (glow > 0) {
        const double outer = kRingDiameter / 2 + kGlowRadius;
        QRadialGradient g(QPointF(0, 0), outer);
        g.setColorAt(0, Qt::transparent);
        // With outer = 39 + 9 = 48 the stops fall at 32/48 = 0.67 and 39/48 = 0.81: clear up to
        // the disc's edge, strongest at the ring, gone at the rim.
        g.setColorAt((kDiscDiameter / 2) / outer, Qt::transparent);
        g.setColorAt((kRingDiameter / 2) / outer, look::withAlpha(tint, glow));
        g.setColorAt(1, Qt::transparent);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(QPointF(0, 0), outer, outer);
    }

    // The pen is 2 wide and centred on the path, so radius 38 covers 37 to 39 and ends at kRadius.
    const double ringR = kRingDiameter / 2 - 1;
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(look::withAlpha(tint, 0.35), 2));
    p.drawEllipse(QPointF(0, 0), ringR, ringR);

    if (flags_.checking()) {
        p.save();
        p.rotate(angle_);
        QConicalGradient g(QPointF(0, 0), 0);
        // Both ends share one alpha, so no seam shows where the turn closes.
        g.setColorAt(0, look::withAlpha(tint, 0.1));
        g.setColorAt(0.5, tint);
        g.setColorAt(1, look::withAlpha(tint, 0.1));
        p.setPen(QPen(QBrush(g), 2));
        p.drawEllipse(QPointF(0, 0), ringR, ringR);
        p.restore();
    }

    p.setPen(Qt::NoPen);
    p.setBrush(look::withAlpha(tint, 0.13 + 0.07 * std::clamp(hover_, 0.0, 1.0)));
    p.drawEllipse(QPointF(0, 0), kDiscDiameter / 2, kDiscDiameter / 2);

    drawSymbol(p, Symbol::power, QRectF(-kSymbolSide / 2, -kSymbolSide / 2, kSymbolSide, kSymbolSide), tint, 2.6);
}

}  // namespace velor::app
