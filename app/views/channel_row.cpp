/*
 * Paints one line of the list by hand and turns left presses on it into two stored actions. The
 * click area is a child stretched over the row at each resize, so presses land on it and not on
 * the row, while the row's own enter and leave events drive the hover fade. A new look and each
 * fade step only store their value and ask for a repaint. Painting then works from the stored look
 * and fade strength alone.
 */
#include "app/views/channel_row.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "app/views/look.h"

namespace velor::app {

ChannelClickArea::ChannelClickArea(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("channelClickArea"));
    // The area draws nothing itself, so the row beneath stays visible through it.
    setAttribute(Qt::WA_NoSystemBackground);
}

void ChannelClickArea::setActions(std::function<void()> select, std::function<void()> connect) {
    select_ = std::move(select);
    connect_ = std::move(connect);
}

void ChannelClickArea::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    e->accept();
    if (select_) select_();
}

void ChannelClickArea::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
    e->accept();
    // The action may rebuild the row; hold copies.
    auto select = select_;
    // Copied before select runs, since select may store new actions here and this double click
    // must still connect with its own.
    auto connect = connect_;
    if (select) select();
    if (connect) connect();
}

ChannelRow::ChannelRow(QWidget* parent)
    : QWidget(parent), fade_(new QVariantAnimation(this)), area_(new ChannelClickArea(this)) {
    setObjectName(QStringLiteral("channelRow"));
    setFont(look::systemFont(look::kDefaultPx));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(QString::fromUtf8(mainTexts::kRowTip));
    fade_->setDuration(120);
    fade_->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        hoverFade_ = v.toDouble();
        update();
    });
}

// An equal look ends here, so refreshing the whole list repaints only the rows that differ.
void ChannelRow::setLook(const RowLook& look) {
    if (look == look_) return;
    look_ = look;
    update();
}

QSize ChannelRow::sizeHint() const {
    QFontMetrics fm(font());
    // The taller of dot and text sets the height: with a font 16 high, max(8, 16) + 2 * 6 = 28.
    int h = std::max(kDot, fm.height()) + 2 * kPadV;
    return {2 * kPadH + kDot + kGap + fm.horizontalAdvance(look::qs(look_.name)), h};
}

// The name is left out, so a layout may squeeze the row to 2 * 8 + 8 = 24 wide instead of being
// held open by a long name.
QSize ChannelRow::minimumSizeHint() const { return {2 * kPadH + kDot, sizeHint().height()}; }

QString ChannelRow::shownName() const {
    // A row 200 wide leaves 200 - 16 - 8 - 8 = 168 for the name; under 32 the result is negative
    // and is raised to 0 below.
    int room = width() - 2 * kPadH - kDot - kGap;
    return QFontMetrics(font()).elidedText(look::qs(look_.name), Qt::ElideRight, std::max(0, room));
}

void ChannelRow::resizeEvent(QResizeEvent*) { area_->setGeometry(rect()); }

void ChannelRow::setHover(bool hover) {
    if (hover_ == hover) return;
    hover_ = hover;
    fade_->stop();
    // Starting from the present strength avoids a jump when the pointer turns back midway: left at
    // 0.4, the fill fades from 0.4 to 0.
    fade_->setStartValue(hoverFade_);
    fade_->setEndValue(hover ? 1.0 : 0.0);
    fade_->start();
}

void ChannelRow::enterEvent(QEnterEvent*) { setHover(true); }
void ChannelRow::leaveEvent(QEvent*) { setHover(false); }

void ChannelRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    // The fills below are plain rectangles; this clip gives them their round corners.
    p.setClipPath(shape);

    // The hover fill fades in and out; the picked row keeps its accent.
    if (rowFill(look_.selected, hoverFade_ > 0) == RowFill::selected)
        p.fillRect(rect(), look::withAlpha(look::accent(pal), 0.18));
    else if (hoverFade_ > 0)
        p.fillRect(rect(), look::withAlpha(look::primary(pal), 0.06 * hoverFade_));

    QColor dot;
    switch (rowDot(look_.active, look_.live, look_.waiting)) {
        case RowDot::faint: dot = look::withAlpha(look::secondary(pal), 0.25); break;
        case RowDot::live: dot = look::green(); break;
        case RowDot::waiting: dot = look::withAlpha(look::secondary(pal), 0.6); break;
        case RowDot::trouble: dot = look::orange(); break;
    }
    // Kept fractional so that odd heights centre exactly: at height 29 the dot runs from 10.5 to
    // 18.5.
    const double cy = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(QRectF(kPadH, cy - kDot / 2.0, kDot, kDot));

    p.setPen(look::primary(pal));
    // Same width as the room in shownName(), so the shortened name fits; change both together.
    QRect text(kPadH + kDot + kGap, 0, width() - 2 * kPadH - kDot - kGap, height());
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shownName());
}

}  // namespace velor::app
