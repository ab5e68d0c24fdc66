// The alert port behind a QMessageBox. Every text is shown as plain text:
// error descriptions and replies of the user helper must never be read as
// markup.
#pragma once

#include <memory>

#include "app/platform/alerts.h"

class QMessageBox;

namespace velor::app {

class MessageBoxAlerts : public AlertPort {
public:
    int runModal(const Alert& alert) override;
    std::unique_ptr<Open> open(const Alert& alert, QWidget* window, std::function<void(int)> answered) override;

    // The box runModal shows, not yet shown (snapshots render it). Over a
    // window it takes that window's palette, so it looks like the window.
    static std::unique_ptr<QMessageBox> build(const Alert& alert, const QWidget* over = nullptr);

    // Lines of the text are wrapped no narrower than this, in points.
    static constexpr int kTextWidth = 300;
};

}  // namespace velor::app
