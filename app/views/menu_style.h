// The look of a menu's toggles: an item that is on shows a check mark in the
// check column, one that is off shows nothing there (no empty box).
#pragma once

#include <QProxyStyle>

class QMenu;

namespace velor::app {

class MenuMarkStyle : public QProxyStyle {
    Q_OBJECT
public:
    MenuMarkStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

    // The rectangle the mark of an item in rect takes, in the menu's units.
    static QRectF markRect(const QRect& item);
};

// Gives menu the style above; the style lives as long as the menu.
void useMenuMarks(QMenu& menu);

}  // namespace velor::app
