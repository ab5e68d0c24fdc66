/*
 * Builds a symbol as one path on the grid and fills it once. drawSymbol() picks the function that
 * fills a Sketch, turns its lines into an outline with a stroker, adds the solid shapes and fills
 * the result through a painter scaled to the box. symbolIcon() runs that into pixmaps for an icon,
 * while SymbolView runs it at each repaint with its own colour and angle. A new symbol needs a
 * case both in symbolName() and in drawSymbol(), besides its drawing function.
 */
#include "app/views/symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <initializer_list>

namespace velor::app {
namespace {

// Each symbol is drawn on a 24 x 24 grid, as lines to stroke and shapes to
// fill, which are painted as one path: where lines cross, a translucent
// colour is laid down once, not twice.
struct Sketch {
    QPainterPath lines;
    QPainterPath shapes;
    // Kept in grid units so that drawing functions can size their dots by it and stay in
    // proportion to the strokes.
    qreal width;  // of the lines, in grid units

    void line(QPointF a, QPointF b) {
        lines.moveTo(a);
        lines.lineTo(b);
    }
    // Draws an open run of segments; the ends are not joined. The list needs at least one point,
    // because the first is read before the loop.
    void polyline(std::initializer_list<QPointF> points) {
        auto it = points.begin();
        lines.moveTo(*it);
        for (++it; it != points.end(); ++it) lines.lineTo(*it);
    }
    // Counter-clockwise from start, in degrees, as QPainter's arcs.
    void arc(const QRectF& r, qreal start, qreal sweep) {
        // Moving to the arc's start first matters: arcTo() alone would join the current position
        // to the arc with a straight line.
        lines.arcMoveTo(r, start);
        lines.arcTo(r, start, sweep);
    }
    void dot(QPointF c, qreal diameter) { shapes.addEllipse(c, diameter / 2, diameter / 2); }
};

// The arc starts at 120 degrees and sweeps 300, ending at 420, which is 60. The gap therefore
// spans 60 to 120 degrees, centred on 90, where the bar stands.
void power(Sketch& s) {
    // An open ring, its gap at the top, and the bar through the gap.
    s.arc(QRectF(3.5, 4.5, 17, 17), 120, 300);
    s.line({12, 2.5}, {12, 12});
}

void network(Sketch& s) {
    s.lines.addEllipse(QRectF(3, 3, 18, 18));
    s.lines.addEllipse(QRectF(8, 3, 8, 18));
    s.line({3, 12}, {21, 12});
    s.lines.moveTo(4.8, 7.5);
    // A quadratic curve reaches only halfway to its control point: with ends at 7.5 and control at
    // 9.6, the middle lies at 8.55. The lower curve mirrors this about the line at 12.
    s.lines.quadTo(12, 9.6, 19.2, 7.5);
    s.lines.moveTo(4.8, 16.5);
    s.lines.quadTo(12, 14.4, 19.2, 16.5);
}

void document(Sketch& s) {
    QPainterPath& page = s.lines;
    page.moveTo(14, 2.5);
    page.lineTo(6, 2.5);
    page.quadTo(4.5, 2.5, 4.5, 4);
    page.lineTo(4.5, 20);
    page.quadTo(4.5, 21.5, 6, 21.5);
    page.lineTo(18, 21.5);
    page.quadTo(19.5, 21.5, 19.5, 20);
    page.lineTo(19.5, 8);
    // Closing the path draws the slanted edge from (19.5, 8) back to (14, 2.5), where the page was
    // cut; the polyline below adds the other two sides of that corner.
    page.closeSubpath();
    s.polyline({{14, 2.5}, {14, 8}, {19.5, 8}});  // the folded corner
    for (qreal y : {12.0, 15.0, 18.0}) s.line({8, y}, {16, y});
}

void share(Sketch& s) {
    s.polyline({{8.5, 9.5}, {5.5, 9.5}, {5.5, 21.5}, {18.5, 21.5}, {18.5, 9.5}, {15.5, 9.5}});  // the tray
    s.line({12, 2.5}, {12, 15});
    s.polyline({{8.5, 6}, {12, 2.5}, {15.5, 6}});  // the arrow's head
}

void trash(Sketch& s) {
    s.line({3.5, 6}, {20.5, 6});
    s.polyline({{9, 6}, {9, 3}, {15, 3}, {15, 6}});           // the handle
    s.polyline({{5.5, 6}, {6.8, 21}, {17.2, 21}, {18.5, 6}});  // the can
    for (qreal x : {10.0, 14.0}) s.line({x, 9.5}, {x, 17.5});
}

void xmark(Sketch& s) {
    s.line({6, 6}, {18, 18});
    s.line({18, 6}, {6, 18});
}

void chevronLeft(Sketch& s) { s.polyline({{15, 4.5}, {7.5, 12}, {15, 19.5}}); }

void arrowClockwise(Sketch& s) {
    // Most of a circle, open at the top right, with the head at its end.
    s.arc(QRectF(4, 4, 16, 16), 60, 300);
    // The gap runs from 0 to 60 degrees. The arc's 60-degree end lies near (16, 5.1), so the head
    // sits there; followed clockwise, that is where the stroke finishes.
    s.polyline({{16, 2.8}, {16.2, 6.3}, {12.8, 7}});
}

void calendar(Sketch& s) {
    s.lines.addRoundedRect(QRectF(3.5, 5, 17, 15.5), 2.5, 2.5);
    s.line({3.5, 9.5}, {20.5, 9.5});
    for (qreal x : {8.0, 16.0}) s.line({x, 3}, {x, 6.5});
    // Two rows of three dots, each as wide as a line, so they thicken and thin with the strokes.
    for (qreal y : {13.0, 16.5})
        for (qreal x : {8.0, 12.0, 16.0}) s.dot({x, y}, s.width);
}

void plus(Sketch& s) {
    s.line({12, 4.5}, {12, 19.5});
    s.line({4.5, 12}, {19.5, 12});
}

void bubbleLeft(Sketch& s) {
    s.lines.addRoundedRect(QRectF(3, 4, 18, 13), 5, 5);
    s.polyline({{7, 16.5}, {5.5, 20.5}, {11, 17}});
}

void envelope(Sketch& s) {
    s.lines.addRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
    s.polyline({{3.5, 6.5}, {12, 13}, {20.5, 6.5}});
}

void ellipsis(Sketch& s) {
    // No lines here, only shapes, so the dots take their size from the line width: at a width of 2
    // grid units each is 3.6 across.
    for (qreal x : {6.0, 12.0, 18.0}) s.dot({x, 12}, s.width * 1.8);
}

void circle(Sketch& s) { s.lines.addEllipse(QRectF(3.5, 3.5, 17, 17)); }

void largecircleFillCircle(Sketch& s) {
    // The ring is the same as the plain circle's, so switching between the two symbols changes
    // only the filled centre.
    circle(s);
    s.shapes.addEllipse(QRectF(8, 8, 8, 8));
}

void ipad(Sketch& s) {
    s.lines.addRoundedRect(QRectF(4.5, 2.5, 15, 19), 2, 2);
    s.line({10.5, 19}, {13.5, 19});
}

void iphone(Sketch& s) {
    s.lines.addRoundedRect(QRectF(7, 2.5, 10, 19), 2.2, 2.2);
    s.line({10.5, 4.8}, {13.5, 4.8});
}

void laptopcomputer(Sketch& s) {
    s.lines.addRoundedRect(QRectF(5, 5, 14, 10.5), 1.2, 1.2);
    s.line({2.5, 18.5}, {21.5, 18.5});
    s.line({5, 15.5}, {2.5, 18.5});
    s.line({19, 15.5}, {21.5, 18.5});
}

}  // namespace

// The results are string literals, so the caller may keep the pointer and must not free it. The
// empty string at the end is reached only by a value outside the enumerators.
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
    // The shorter side sets the square, which is centred in the box: a 30 x 20 box gives a side of
    // 20, starting 5 from the left. That side must be above zero, since the line width is divided
    // by the scale below.
    qreal side = std::min(box.width(), box.height());
    qreal scale = side / 24.0;
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    p.scale(scale, scale);
    // The painter's scale would also thicken the lines, so the width is divided by it first. In an
    // 18-unit box the scale is 0.75: a width of 1.5 becomes 2 grid units and is painted as 1.5
    // again.
    Sketch k{{}, {}, lineWidth / scale};
    switch (s) {
        case Symbol::power: power(k); break;
        case Symbol::network: network(k); break;
        case Symbol::document: document(k); break;
        case Symbol::share: share(k); break;
        case Symbol::trash: trash(k); break;
        case Symbol::xmark: xmark(k); break;
        case Symbol::chevronLeft: chevronLeft(k); break;
        case Symbol::arrowClockwise: arrowClockwise(k); break;
        case Symbol::calendar: calendar(k); break;
        case Symbol::plus: plus(k); break;
        case Symbol::bubbleLeft: bubbleLeft(k); break;
        case Symbol::envelope: envelope(k); break;
        case Symbol::ellipsis: ellipsis(k); break;
        case Symbol::circle: circle(k); break;
        case Symbol::largecircleFillCircle: largecircleFillCircle(k); break;
        case Symbol::ipad: ipad(k); break;
        case Symbol::iphone: iphone(k); break;
        case Symbol::laptopcomputer: laptopcomputer(k); break;
    }
    QPainterPathStroker stroker;
    stroker.setWidth(k.width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    QPainterPath all = stroker.createStroke(k.lines);
    all.addPath(k.shapes);
    // Winding fill keeps areas covered twice solid; with odd-even fill, crossing strokes and dots
    // over lines could leave holes.
    all.setFillRule(Qt::WindingFill);
    p.fillPath(all, colour);
    p.restore();
}

QIcon symbolIcon(Symbol s, const QColor& colour, int px) {
    // The disabled look is drawn too: the style's own greys a coloured symbol
    // into a light one that stands out beside its dimmed text.
    QColor dimmed = colour;
    dimmed.setAlphaF(colour.alphaF() * 0.4);
    QIcon icon;
    for (auto [mode, c] : {std::pair{QIcon::Normal, colour}, std::pair{QIcon::Disabled, dimmed}}) {
        // A pixmap for ordinary screens and one of double density, for each of the two modes.
        for (int ratio : {1, 2}) {
            QPixmap pm(px * ratio, px * ratio);
            // Set before painting, so the painter works in logical units: at px 16 and ratio 2 the
            // pixmap has 32 x 32 pixels, yet the same 16 x 16 box fills it.
            pm.setDevicePixelRatio(ratio);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            drawSymbol(p, s, QRectF(0, 0, px, px), c, std::max(1.0, px / 12.0));
            // The painter has to finish with the pixmap before the icon takes it.
            p.end();
            icon.addPixmap(pm, mode);
        }
    }
    return icon;
}

SymbolView::SymbolView(Symbol s, int px, QWidget* parent) : QWidget(parent), s_(s) {
    setFixedSize(px, px);
    // Presses pass through to the widget beneath, so a symbol laid on a button doesn't swallow its
    // clicks.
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
        // The turn is about the origin, so the centre is moved there and back again; without the
        // two moves the drawing would swing out of the widget.
        p.translate(box.center());
        p.rotate(angle_);
        p.translate(-box.center());
    }
    // Until setColour() gives a valid colour the palette is read at each paint, so the symbol
    // follows a palette change.
    QColor c = colour_.isValid() ? colour_ : palette().color(QPalette::WindowText);
    drawSymbol(p, s_, box, c, std::max(1.0, width() / 12.0));
}

}  // namespace velor::app
