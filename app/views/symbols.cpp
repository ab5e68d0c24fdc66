#include "app/views/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <initializer_list>

namespace velor::app {
namespace {

// Each symbol is drawn on a 24 x 24 grid.

void polyline(QPainter& p, std::initializer_list<QPointF> points) {
    p.drawPolyline(points.begin(), static_cast<int>(points.size()));
}

void power(QPainter& p) {
    // An open ring, its gap at the top, and the bar through the gap.
    p.drawArc(QRectF(3.5, 4.5, 17, 17), 120 * 16, 300 * 16);
    p.drawLine(QPointF(12, 2.5), QPointF(12, 12));
}

void network(QPainter& p) {
    QRectF globe(3, 3, 18, 18);
    p.drawEllipse(globe);
    p.drawEllipse(QRectF(8, 3, 8, 18));
    p.drawLine(QPointF(3, 12), QPointF(21, 12));
    QPainterPath upper, lower;
    upper.moveTo(4.8, 7.5);
    upper.quadTo(12, 9.6, 19.2, 7.5);
    lower.moveTo(4.8, 16.5);
    lower.quadTo(12, 14.4, 19.2, 16.5);
    p.drawPath(upper);
    p.drawPath(lower);
}

void document(QPainter& p) {
    QPainterPath page;
    page.moveTo(14, 2.5);
    page.lineTo(6, 2.5);
    page.quadTo(4.5, 2.5, 4.5, 4);
    page.lineTo(4.5, 20);
    page.quadTo(4.5, 21.5, 6, 21.5);
    page.lineTo(18, 21.5);
    page.quadTo(19.5, 21.5, 19.5, 20);
    page.lineTo(19.5, 8);
    page.closeSubpath();
    p.drawPath(page);
    polyline(p, {{14, 2.5}, {14, 8}, {19.5, 8}});  // the folded corner
    for (qreal y : {12.0, 15.0, 18.0}) p.drawLine(QPointF(8, y), QPointF(16, y));
}

void share(QPainter& p) {
    polyline(p, {{8.5, 9.5}, {5.5, 9.5}, {5.5, 21.5}, {18.5, 21.5}, {18.5, 9.5}, {15.5, 9.5}});  // the tray
    p.drawLine(QPointF(12, 2.5), QPointF(12, 15));
    polyline(p, {{8.5, 6}, {12, 2.5}, {15.5, 6}});  // the arrow's head
}

void trash(QPainter& p) {
    p.drawLine(QPointF(3.5, 6), QPointF(20.5, 6));
    polyline(p, {{9, 6}, {9, 3}, {15, 3}, {15, 6}});           // the handle
    polyline(p, {{5.5, 6}, {6.8, 21}, {17.2, 21}, {18.5, 6}});  // the can
    for (qreal x : {10.0, 14.0}) p.drawLine(QPointF(x, 9.5), QPointF(x, 17.5));
}

}  // namespace

void drawSymbol(QPainter& p, Symbol s, const QRectF& box, const QColor& colour, qreal lineWidth) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    qreal side = std::min(box.width(), box.height());
    qreal scale = side / 24.0;
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    p.scale(scale, scale);
    QPen pen(colour, lineWidth / scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (s) {
        case Symbol::power: power(p); break;
        case Symbol::network: network(p); break;
        case Symbol::document: document(p); break;
        case Symbol::share: share(p); break;
        case Symbol::trash: trash(p); break;
    }
    p.restore();
}

QIcon symbolIcon(Symbol s, const QColor& colour, int px) {
    QIcon icon;
    for (int ratio : {1, 2}) {
        QPixmap pm(px * ratio, px * ratio);
        pm.setDevicePixelRatio(ratio);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        drawSymbol(p, s, QRectF(0, 0, px, px), colour, std::max(1.0, px / 12.0));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace velor::app
