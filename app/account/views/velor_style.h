// The application's shared colours, as far as the main window needs them:
// the window background and the accent. Each is taken from the application's
// palette on first use and kept for the life of the process. The account
// views' fonts and muted colour join them with those views.
#pragma once

#include <QColor>

namespace velor::app {

class VelorStyle {
public:
    VelorStyle() = delete;
    static const QColor& background();
    static const QColor& accent();
};

}  // namespace velor::app
