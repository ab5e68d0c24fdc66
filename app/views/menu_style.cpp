/*
 * Gives checkable menu items a drawn tick in place of Fusion's check box. drawControl passes other
 * elements to the base style; a checkable item it draws as a plain one and then strokes the tick
 * in the space left free. useMenuMarks puts the style on one menu.
 */
#include "app/views/menu_style.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

namespace velor::app {

MenuMarkStyle::MenuMarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QRectF MenuMarkStyle::markRect(const QRect& item) {
    return QRectF(item.left() + 7, item.center().y() - 5, 11, 10);
}

void MenuMarkStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                const QWidget* widget) const {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || !item || item->checkType == QStyleOptionMenuItem::NotCheckable)
        return QProxyStyle::drawControl(element, option, painter, widget);
    // The item as a plain one, which keeps the check column (the menu has
    // checkable items) but draws no box in it; then the mark when on.
    QStyleOptionMenuItem plain(*item);
    // Changed on a copy, as the option belongs to the caller.
    plain.checkType = QStyleOptionMenuItem::NotCheckable;
    plain.checked = false;
    QProxyStyle::drawControl(element, &plain, painter, widget);
    if (!item->checked) return;
    const bool enabled = item->state & State_Enabled;
    // A disabled item keeps its disabled text colour even under the pointer.
    const bool selected = enabled && (item->state & State_Selected);
    QColor ink = item->palette.color(enabled ? QPalette::Active : QPalette::Disabled,
                                     selected ? QPalette::HighlightedText : QPalette::Text);
    QRectF r = markRect(item->rect);
    QPainterPath mark;
    // For a mark at (7, 7) the stroke runs (7, 12.5), (11.18, 17), (18, 7).
    mark.moveTo(r.left(), r.top() + r.height() * 0.55);
    mark.lineTo(r.left() + r.width() * 0.38, r.bottom());
    mark.lineTo(r.right(), r.top());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(ink, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(mark);
    painter->restore();
}

void useMenuMarks(QMenu& menu) {
    // A second call on the same menu changes nothing.
    if (qobject_cast<MenuMarkStyle*>(menu.style())) return;
    auto* style = new MenuMarkStyle;
    // setStyle does not take ownership, so the menu becomes the parent and frees the style.
    style->setParent(&menu);
    menu.setStyle(style);
}

}  // namespace velor::app
