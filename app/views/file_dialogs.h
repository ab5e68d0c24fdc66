// The panel port behind QFileDialog (Qt's own dialog, not the desktop's, so
// that it behaves alike everywhere and starts in the simulated home).
#pragma once

#include "app/platform/panels.h"
#include "app/views/message_box.h"

namespace velor::app {

class FileDialogPanels : public PanelPort {
public:
    explicit FileDialogPanels(OwnerWindow owner = {}) : owner_(std::move(owner)) {}
    // A panel is owned by this window and stays above it.
    void setOwner(OwnerWindow owner) { owner_ = std::move(owner); }

    std::optional<std::string> save(const SavePanel& panel) override;
    std::optional<std::string> chooseFolder(const std::string& title) override;

private:
    QWidget* owner() const;

    OwnerWindow owner_;
};

}  // namespace velor::app
