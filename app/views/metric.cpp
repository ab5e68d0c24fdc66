/*
 * Paints two lines of text, one over the other, in a tile whose size is fixed at construction.
 * Width comes from the caller and height from the two fonts, so setValue can swap the text and
 * repaint without disturbing the layout around it. The full texts are kept; the cut to the width
 * is made afresh at each paint.
 */
#include "app/views/metric.h"

#include <QPainter>

#include "app/views/look.h"

namespace velor::app {

Metric::Metric(const QString& title, const QString& value, int width, const QString& hint, QWidget* parent)
    : QWidget(parent),
      width_(width),
      title_(title),
      value_(value),
      titleFont_(look::systemFont(kTitlePx)),
      valueFont_(look::monoFont(kValuePx)) {
    setObjectName(QStringLiteral("metric"));
    setFixedWidth(width_);
    // Works this early because sizeHint reads only width_ and the two fonts, set in the
    // initialiser list.
    setFixedHeight(sizeHint().height());
    setToolTip(look::plainToolTip(hint));
}

void Metric::setValue(const QString& value) {
    if (value == value_) return;
    value_ = value;
    update();
}

QString Metric::shownTitle() const { return QFontMetrics(titleFont_).elidedText(title_, Qt::ElideRight, width_); }
QString Metric::shownValue() const { return QFontMetrics(valueFont_).elidedText(value_, Qt::ElideRight, width_); }

QSize Metric::sizeHint() const {
    return {width_, QFontMetrics(titleFont_).height() + kLineGap + QFontMetrics(valueFont_).height()};
}

void Metric::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette& pal = palette();
    QFontMetrics tm(titleFont_);
    p.setFont(titleFont_);
    p.setPen(look::tertiary(pal));
    p.drawText(QRect(0, 0, width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               shownTitle());
    p.setFont(valueFont_);
    p.setPen(look::primary(pal));
    // Offset and height repeat the sum in sizeHint; change both together.
    p.drawText(QRect(0, tm.height() + kLineGap, width(), QFontMetrics(valueFont_).height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownValue());
}

}  // namespace velor::app
