/*
 * Reads two palette colours once each, so a later palette change does not reach them;
 * QGuiApplication must exist before the first call.
 */
#include "app/account/views/velor_style.h"

#include <QGuiApplication>
#include <QPalette>

namespace velor::app {

const QColor& VelorStyle::background() {
    static const QColor c = QGuiApplication::palette().color(QPalette::Window);
    return c;
}

const QColor& VelorStyle::accent() {
    static const QColor c = QGuiApplication::palette().color(QPalette::Highlight);
    return c;
}

}  // namespace velor::app
