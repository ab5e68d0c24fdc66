/*
 * Draws and measures push buttons itself and leaves every other control element and contents type
 * to the Fusion style beneath. Drawing and measuring share one label font and ignore the button's
 * own, so the label fits the size that was reported. Only the face, its border and the text are
 * drawn: an icon or a focus frame does not appear.
 */
#include "app/views/check_button_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include "app/views/look.h"

namespace velor::app {

// The proxy takes ownership of the Fusion style.
CheckButtonStyle::CheckButtonStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void CheckButtonStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    // The cast gives null for a missing option or one of another type, so both tests are needed
    // before button is read.
    if (element != CE_PushButton || !button) return QProxyStyle::drawControl(element, option, painter, widget);
    const bool enabled = button->state & State_Enabled;
    const bool pressed = button->state & State_Sunken;
    const QColor primary = look::primary(button->palette);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Multiplies with the colours' own alpha: a disabled face is filled at 0.09 * 0.7 = 0.063.
    painter->setOpacity(enabled ? 1.0 : 0.7);
    QRectF face = QRectF(button->rect);
    QPainterPath shape;
    shape.addRoundedRect(face, kRadius, kRadius);
    painter->setClipPath(shape);
    painter->fillPath(shape, look::withAlpha(primary, pressed ? 0.18 : 0.09));
    painter->setPen(QPen(look::withAlpha(primary, 0.1), 1));
    // A pen 1 wide straddles its path, so half a pixel of inset keeps the whole border inside the
    // clip.
    painter->drawRoundedRect(face.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5, kRadius - 0.5);
    painter->setFont(look::systemFont(kLabelPx));
    painter->setPen(enabled ? primary : look::secondary(button->palette));
    painter->drawText(button->rect, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, button->text);
    painter->restore();
}

QSize CheckButtonStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                         const QWidget* widget) const {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (type != CT_PushButton || !button) return QProxyStyle::sizeFromContents(type, option, contents, widget);
    QFontMetrics fm(look::systemFont(kLabelPx));
    // The contents size passed in is ignored: a label 60 wide gives 60 + 2 * 18 = 96 by 34.
    return {fm.horizontalAdvance(button->text) + 2 * kPadH, kHeight};
}

}  // namespace velor::app
