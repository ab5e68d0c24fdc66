// The status item's pictures. The glyph is the bundle's own drawing
// "menubar.svg", taken as a 20 x 20 picture, cropped to the 14 x 13 block
// that holds the mark and scaled to 17 x 16; the panel has no template
// images, so it is drawn in the ink given (a colour that reads on the
// panel). Our own drawn clouds stand in when the drawing is unavailable.
// Sizes are logical pixels; the images carry twice as many device pixels.
#pragma once

#include <QColor>
#include <QImage>

#include <optional>
#include <string>

namespace velor::app {

inline const QColor kGlyphOrange{255, 149, 0};

// The glyph at this opacity, or none when the file is missing or unreadable.
std::optional<QImage> loadGlyph(const std::string& svgPath, const QColor& ink, double height = 16, double alpha = 1.0);

// The glyph tinted orange followed by an orange "!": (glyph width + 10) x 18.
QImage makeUpdateGlyph(const QImage& glyph);

// The stand-in when no glyph could be made: a cloud over fog lines, filled
// when lit, outlined otherwise.
QImage fallbackGlyph(bool lit, const QColor& ink);

// The ink of the glyph: the desktop's text colour.
QColor panelInk();

}  // namespace velor::app
