// The small symbols the main window draws: our own line drawings, stroked in
// one colour and scaled to any square.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace velor::app {

enum class Symbol {
    power,     // the power button's face
    network,   // the parallel-VPN warning: a globe
    document,  // the log submenu
    share,     // export: an arrow out of a tray
    trash,     // clearing
};

// Draws s centred in box with lines of the given width (in the box's units).
void drawSymbol(QPainter& p, Symbol s, const QRectF& box, const QColor& colour, qreal lineWidth);
// An icon of s at px logical pixels, lines about a twelfth of its size.
QIcon symbolIcon(Symbol s, const QColor& colour, int px);

}  // namespace velor::app
