// The platform's standard fonts and colours as the main window draws them
// here. Sizes are points, which are logical pixels here, so fonts are set by
// pixel size. Semantic colours come from the widget's palette; the
// literal colours are the platform's orange, green and red.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <string>

class QPalette;
class QWidget;

namespace velor::app {

struct Rgb;

namespace look {

inline constexpr int kDefaultPx = 13;  // the system font
inline constexpr int kCaptionPx = 10;
inline constexpr int kCalloutPx = 12;

QFont systemFont(int px, QFont::Weight weight = QFont::Normal);
// Monospaced, so digits keep their width as values change.
QFont monoFont(int px);

QColor primary(const QPalette& p);
QColor secondary(const QPalette& p);
QColor tertiary(const QPalette& p);
QColor accent(const QPalette& p);
QColor withAlpha(QColor c, double opacity);
QColor orange();
QColor green();
// The platform's red, a little lighter on a dark palette.
QColor red(const QPalette& p);
QColor fromRgb(const Rgb& c);

QString qs(const std::string& s);
// A tooltip that shows the text as it stands, never as markup.
QString plainToolTip(const QString& text);

}  // namespace look
}  // namespace velor::app
