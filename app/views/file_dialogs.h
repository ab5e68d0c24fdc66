// The panel port behind QFileDialog (Qt's own dialog, not the desktop's, so
// that it behaves alike everywhere and starts in the simulated home).
//
// The panels speak the interface's language: Qt's Russian catalogue, which
// the application loads at start, lacks the kind of a folder, and the file
// model writes sizes and dates in the process's own locale (on this machine
// often English). Both come from the Russian locale here, the date short
// enough for its column. A panel starts in the user's home folder unless it
// is told another one.
#pragma once

#include <QFileDialog>

#include <memory>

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

    // The panels as they are run, not yet shown (snapshots render them),
    // for the user whose home folder is home: the save panel starts in
    // panel.folder, else in home; the folder picker in home.
    static std::unique_ptr<QFileDialog> buildSave(const SavePanel& panel, const std::string& home,
                                                  QWidget* owner = nullptr);
    static std::unique_ptr<QFileDialog> buildFolder(const std::string& title, const std::string& home,
                                                    QWidget* owner = nullptr);
    // The text of the detail view's date column for a time.
    static QString dateText(const QDateTime& time);

private:
    QWidget* owner() const;

    OwnerWindow owner_;
};

}  // namespace velor::app
