/*
 * Supplies the fonts, colours and text conversions that the views draw with. Palette colours are
 * worked out at each call and nothing is cached, so a view that asks while painting follows a
 * palette change. The weaker text shades are the primary colour thinned by withAlpha().
 */
#include "app/views/look.h"

#include <QFontDatabase>
#include <QPalette>
#include <QTextDocument>

#include "app/views/main_view_model.h"

namespace velor::app::look {

QFont systemFont(int px, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

QFont monoFont(int px) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(px);
    return f;
}

QColor primary(const QPalette& p) { return p.color(QPalette::WindowText); }
QColor secondary(const QPalette& p) { return withAlpha(primary(p), 0.5); }
QColor tertiary(const QPalette& p) { return withAlpha(primary(p), 0.25); }
QColor accent(const QPalette& p) { return p.color(QPalette::Highlight); }

// Scales the alpha the colour already has instead of replacing it: secondary at 0.5, thinned by
// 0.25, ends at 0.125.
QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

QColor orange() { return QColor(255, 149, 0); }
QColor green() { return QColor(52, 199, 89); }

QColor red(const QPalette& p) {
    // A palette counts as dark when its window is darker than its text, whatever the theme is
    // called.
    const bool dark = p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
    return dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xff, 0x3b, 0x30);
}

QColor fromRgb(const Rgb& c) {
    return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b));
}

// The length is passed along, so a zero byte inside the text does not end it.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString plainToolTip(const QString& text) {
    // A tooltip is read as rich text when it looks like markup.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

}  // namespace velor::app::look
