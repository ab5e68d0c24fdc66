// The application's shared fonts and colours. Each member is made once, on
// first read, and every later read returns the same value. Sizes are points,
// which are logical pixels here, and do not follow any text-size setting.
// The colours are roles of the palette, resolved when painted, so a value
// made once still follows a later change of palette (dark or light).
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

namespace velor::app {

// A colour that is a palette role, at an opacity that may depend on whether
// the palette is dark.
class PaletteColour {
public:
    constexpr PaletteColour(QPalette::ColorRole role, double lightOpacity = 1, double darkOpacity = 1)
        : role_(role), light_(lightOpacity), dark_(darkOpacity) {}
    QColor in(const QPalette& palette) const;
    bool operator==(const PaletteColour&) const = default;

private:
    QPalette::ColorRole role_;
    double light_, dark_;
};

// A palette whose window is darker than its text.
bool isDark(const QPalette& palette);

class VelorStyle {
public:
    VelorStyle() = delete;
    static const QFont& title();    // 21 semibold
    static const QFont& body();     // 16
    static const QFont& caption();  // 14
    static const PaletteColour& muted();       // the text at 50 % (55 % on dark)
    static const PaletteColour& background();  // the window background
    static const PaletteColour& accent();      // the highlight
};

// The dark scheme the sign-in page and the cabinet ask for.
QPalette darkPalette();

}  // namespace velor::app
