/*
 * Turns the bundle's SVG or a few painted shapes into the status item's pictures. Each picture
 * starts as a transparent canvas from blank(), whose device pixel ratio lets the painting code
 * work in logical units. loadGlyph() renders the drawing, recolours it and then applies the
 * opacity; makeUpdateGlyph() takes such a picture and builds a wider one around a recoloured copy.
 * fallbackGlyph() needs no file, so it can serve when loadGlyph() returns none.
 */
#include "app/glyph.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSvgRenderer>

#include <cmath>

namespace velor::app {
namespace {

constexpr double kScale = 2;  // device pixels per logical pixel

QImage blank(double w, double h) {
    // A 17 x 16 picture gets 34 x 32 device pixels; rounding matters only for sizes that are not
    // multiples of one half.
    QImage img(static_cast<int>(std::lround(w * kScale)), static_cast<int>(std::lround(h * kScale)),
               QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    img.setDevicePixelRatio(kScale);
    return img;
}

// Every painted pixel of img in colour, its coverage kept.
void tint(QImage& img, const QColor& colour) {
    QPainter p(&img);
    // SourceIn multiplies the fill by the alpha already in the image, so antialiased edges stay
    // soft and transparent pixels stay transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(0, 0, img.width() / kScale, img.height() / kScale), colour);
}

}  // namespace

std::optional<QImage> loadGlyph(const std::string& svgPath, const QColor& ink, double height, double alpha) {
    // Bounded read: the drawing is a small file of the bundle.
    QFile f(QString::fromStdString(svgPath));
    if (!f.open(QIODevice::ReadOnly) || f.size() > (1 << 20)) return std::nullopt;
    QSvgRenderer svg(f.readAll());
    if (!svg.isValid()) return std::nullopt;

    // The crop block of the 20 x 20 picture, measured from its top edge (the
    // drawing's own y of 3.98 counts from the bottom).
    const QRectF crop(3, 20 - 3.98 - 13, 14, 13);
    // At the default height of 16 the scale is 16/13, about 1.231, and the width 14 * 1.231 =
    // 17.23 rounds to 17. The horizontal factor then becomes 17/14, about 1.214, so the crop fills
    // whole pixels at the price of a slight squeeze.
    const double scale = height / crop.height();
    const double width = std::round(crop.width() * scale);  // halves away from zero: 17
    const double sx = width / crop.width(), sy = height / crop.height();

    QImage layer = blank(width, height);
    {
        // This painter must end before tint() opens its own on the same image, hence the inner
        // scope.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // The whole 20 x 20 picture is drawn, shifted so that the crop's corner (3, 3.02) lands on
        // the origin; the image's edges cut off the rest.
        svg.render(&p, QRectF(-crop.x() * sx, -crop.y() * sy, 20 * sx, 20 * sy));
    }
    tint(layer, ink);
    QImage out = blank(width, height);
    QPainter p(&out);
    p.setOpacity(alpha);
    p.drawImage(QPointF(0, 0), layer);
    return out;
}

QImage makeUpdateGlyph(const QImage& glyph) {
    const double gw = glyph.width() / glyph.devicePixelRatio(), gh = glyph.height() / glyph.devicePixelRatio();
    // The copy detaches when painted on, so the caller's glyph keeps its colour.
    QImage mark = glyph;
    tint(mark, kGlyphOrange);
    QImage out = blank(gw + 10, 18);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(QRectF(0, 1, gw, gh), mark);
    QFont bold;
    bold.setPixelSize(16);
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(kGlyphOrange);
    p.drawText(QRectF(gw + 2, 0, 8, 18), Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("!"));
    return out;
}

QImage fallbackGlyph(bool lit, const QColor& ink) {
    QImage out = blank(18, 16);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath cloud;
    cloud.addEllipse(QRectF(2, 4, 7, 6));
    cloud.addEllipse(QRectF(5.5, 1.5, 8, 8));
    cloud.addEllipse(QRectF(10, 4.5, 6, 5.5));
    cloud.addRoundedRect(QRectF(3.5, 6.5, 11, 3.5), 1.5, 1.5);
    cloud = cloud.simplified();
    QPen pen(ink, 1.3);
    p.setPen(pen);
    p.setBrush(lit ? QBrush(ink) : QBrush(Qt::NoBrush));
    p.drawPath(cloud);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(3, 12.5), QPointF(15, 12.5));
    p.drawLine(QPointF(5, 14.8), QPointF(13, 14.8));
    return out;
}

QColor panelInk() { return QGuiApplication::palette().color(QPalette::WindowText); }

}  // namespace velor::app
