// The panel port behind QFileDialog (Qt's own dialog, not the desktop's, so
// that it behaves alike everywhere and starts in the simulated home).
#pragma once

#include "app/platform/panels.h"

namespace velor::app {

class FileDialogPanels : public PanelPort {
public:
    std::optional<std::string> save(const SavePanel& panel) override;
    std::optional<std::string> chooseFolder(const std::string& title) override;
};

}  // namespace velor::app
