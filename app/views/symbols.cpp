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

void xmark(QPainter& p) {
    p.drawLine(QPointF(6, 6), QPointF(18, 18));
    p.drawLine(QPointF(18, 6), QPointF(6, 18));
}

void chevronLeft(QPainter& p) { polyline(p, {{15, 4.5}, {7.5, 12}, {15, 19.5}}); }

void arrowClockwise(QPainter& p) {
    // Most of a circle, open at the top right, with the head at its end.
    p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 300 * 16);
    polyline(p, {{16, 2.8}, {16.2, 6.3}, {12.8, 7}});
}

void calendar(QPainter& p) {
    p.drawRoundedRect(QRectF(3.5, 5, 17, 15.5), 2.5, 2.5);
    p.drawLine(QPointF(3.5, 9.5), QPointF(20.5, 9.5));
    for (qreal x : {8.0, 16.0}) p.drawLine(QPointF(x, 3), QPointF(x, 6.5));
    for (qreal y : {13.0, 16.5})
        for (qreal x : {8.0, 12.0, 16.0}) p.drawPoint(QPointF(x, y));
}

void plus(QPainter& p) {
    p.drawLine(QPointF(12, 4.5), QPointF(12, 19.5));
    p.drawLine(QPointF(4.5, 12), QPointF(19.5, 12));
}

void bubbleLeft(QPainter& p) {
    QPainterPath b;
    b.addRoundedRect(QRectF(3, 4, 18, 13), 5, 5);
    p.drawPath(b);
    polyline(p, {{7, 16.5}, {5.5, 20.5}, {11, 17}});
}

void envelope(QPainter& p) {
    p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
    polyline(p, {{3.5, 6.5}, {12, 13}, {20.5, 6.5}});
}

void ellipsis(QPainter& p) {
    QPen pen = p.pen();
    pen.setWidthF(pen.widthF() * 1.8);
    p.setPen(pen);
    for (qreal x : {6.0, 12.0, 18.0}) p.drawPoint(QPointF(x, 12));
}

void circle(QPainter& p) { p.drawEllipse(QRectF(3.5, 3.5, 17, 17)); }

void largecircleFillCircle(QPainter& p) {
    circle(p);
    p.setBrush(p.pen().color());
    p.drawEllipse(QRectF(8, 8, 8, 8));
}

void ipad(QPainter& p) {
    p.drawRoundedRect(QRectF(4.5, 2.5, 15, 19), 2, 2);
    p.drawLine(QPointF(10.5, 19), QPointF(13.5, 19));
}

void iphone(QPainter& p) {
    p.drawRoundedRect(QRectF(7, 2.5, 10, 19), 2.2, 2.2);
    p.drawLine(QPointF(10.5, 4.8), QPointF(13.5, 4.8));
}

void laptopcomputer(QPainter& p) {
    p.drawRoundedRect(QRectF(5, 5, 14, 10.5), 1.2, 1.2);
    polyline(p, {{2.5, 18.5}, {21.5, 18.5}});
    polyline(p, {{5, 15.5}, {2.5, 18.5}});
    polyline(p, {{19, 15.5}, {21.5, 18.5}});
}

}  // namespace

const char* symbolName(Symbol s) {
    switch (s) {
        case Symbol::power: return "power";
        case Symbol::network: return "network";
        case Symbol::document: return "document";
        case Symbol::share: return "share";
        case Symbol::trash: return "trash";
        case Symbol::xmark: return "xmark";
        case Symbol::chevronLeft: return "chevron.left";
        case Symbol::arrowClockwise: return "arrow.clockwise";
        case Symbol::calendar: return "calendar";
        case Symbol::plus: return "plus";
        case Symbol::bubbleLeft: return "bubble.left";
        case Symbol::envelope: return "envelope";
        case Symbol::ellipsis: return "ellipsis";
        case Symbol::circle: return "circle";
        case Symbol::largecircleFillCircle: return "largecircle.fill.circle";
        case Symbol::ipad: return "ipad";
        case Symbol::iphone: return "iphone";
        case Symbol::laptopcomputer: return "laptopcomputer";
    }
    return "";
}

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
        case Symbol::xmark: xmark(p); break;
        case Symbol::chevronLeft: chevronLeft(p); break;
        case Symbol::arrowClockwise: arrowClockwise(p); break;
        case Symbol::calendar: calendar(p); break;
        case Symbol::plus: plus(p); break;
        case Symbol::bubbleLeft: bubbleLeft(p); break;
        case Symbol::envelope: envelope(p); break;
        case Symbol::ellipsis: ellipsis(p); break;
        case Symbol::circle: circle(p); break;
        case Symbol::largecircleFillCircle: largecircleFillCircle(p); break;
        case Symbol::ipad: ipad(p); break;
        case Symbol::iphone: iphone(p); break;
        case Symbol::laptopcomputer: laptopcomputer(p); break;
    }
    p.restore();
}

QIcon symbolIcon(Symbol s, const QColor& colour, int px) {
    // The disabled look is drawn too: the style's own greys a coloured symbol
    // into a light one that stands out beside its dimmed text.
    QColor dimmed = colour;
    dimmed.setAlphaF(colour.alphaF() * 0.4);
    QIcon icon;
    for (auto [mode, c] : {std::pair{QIcon::Normal, colour}, std::pair{QIcon::Disabled, dimmed}}) {
        for (int ratio : {1, 2}) {
            QPixmap pm(px * ratio, px * ratio);
            pm.setDevicePixelRatio(ratio);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            drawSymbol(p, s, QRectF(0, 0, px, px), c, std::max(1.0, px / 12.0));
            p.end();
            icon.addPixmap(pm, mode);
        }
    }
    return icon;
}

SymbolView::SymbolView(Symbol s, int px, QWidget* parent) : QWidget(parent), s_(s) {
    setFixedSize(px, px);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SymbolView::setSymbol(Symbol s) {
    s_ = s;
    update();
}

void SymbolView::setColour(const QColor& c) {
    colour_ = c;
    update();
}

void SymbolView::setAngle(qreal degrees) {
    angle_ = degrees;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box = rect();
    if (angle_ != 0) {
        p.translate(box.center());
        p.rotate(angle_);
        p.translate(-box.center());
    }
    QColor c = colour_.isValid() ? colour_ : palette().color(QPalette::WindowText);
    drawSymbol(p, s_, box, c, std::max(1.0, width() / 12.0));
}

}  // namespace velor::app
