// The alert port behind a QMessageBox. Every text is shown as plain text:
// error descriptions and replies of the user helper must never be read as
// markup.
#pragma once

#include <functional>
#include <memory>

#include "app/platform/alerts.h"

class QMessageBox;

namespace velor::app {

// The window an alert or panel belongs to, or null when none is shown. The
// application's windows float above others: a box of its own, with no owner,
// would open underneath them.
using OwnerWindow = std::function<QWidget*()>;

class MessageBoxAlerts : public AlertPort {
public:
    explicit MessageBoxAlerts(OwnerWindow owner = {}) : owner_(std::move(owner)) {}
    // The box of runModal is owned by this window, stays above it and
    // still blocks every window of the application.
    void setOwner(OwnerWindow owner) { owner_ = std::move(owner); }

    int runModal(const Alert& alert) override;
    std::unique_ptr<Open> open(const Alert& alert, QWidget* window, std::function<void(int)> answered) override;

    // The box runModal shows, not yet shown (snapshots render it). Owned by
    // owner when one is given, and then drawn in the palette of the page
    // it covers there (the window's own when no page paints the middle).
    static std::unique_ptr<QMessageBox> build(const Alert& alert, QWidget* owner = nullptr);

    // Lines of the text are wrapped no narrower than this, in points.
    static constexpr int kTextWidth = 300;

private:
    OwnerWindow owner_;
};

}  // namespace velor::app
