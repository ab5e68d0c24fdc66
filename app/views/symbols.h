// The small symbols the main window draws: our own line drawings, stroked in
// one colour and scaled to any square.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace velor::app {

enum class Symbol {
    power,     // the power button's face
    network,   // the parallel-VPN warning: a globe
    document,  // the log submenu
    share,     // export: an arrow out of a tray
    trash,     // clearing; a device's removal
    // The account window's, named as tests read them (symbolName).
    xmark,
    chevronLeft,
    arrowClockwise,
    calendar,
    plus,
    bubbleLeft,
    envelope,
    ellipsis,
    circle,
    largecircleFillCircle,
    ipad,
    iphone,
    laptopcomputer,
};

// "xmark", "chevron.left", "arrow.clockwise", ...; the older ones by their enumerator.
const char* symbolName(Symbol s);

// Draws s centred in box with lines of the given width (in the box's units).
void drawSymbol(QPainter& p, Symbol s, const QRectF& box, const QColor& colour, qreal lineWidth);
// An icon of s at px logical pixels, lines about a twelfth of its size.
QIcon symbolIcon(Symbol s, const QColor& colour, int px);

// A symbol as a widget of a fixed square size, in the given colour or the
// palette's text colour; its "symbol" property holds the symbol's name.
class SymbolView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString symbol READ symbol)
public:
    SymbolView(Symbol s, int px, QWidget* parent = nullptr);
    QString symbol() const { return QString::fromLatin1(symbolName(s_)); }
    void setSymbol(Symbol s);
    void setColour(const QColor& c);
    // Turns the drawing around its centre, in degrees clockwise.
    void setAngle(qreal degrees);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Symbol s_;
    QColor colour_;
    qreal angle_ = 0;
};

}  // namespace velor::app
