#include "app/views/file_dialogs.h"

#include <QApplication>
#include <QFileDialog>

#include "app/views/qtext.h"

namespace velor::app {
namespace {

std::optional<std::string> run(QFileDialog& dialog) {
    // The panel comes forward, before other applications' windows and both
    // floating windows of its own, and blocks the whole application.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first().toStdString();
}

}  // namespace

QWidget* FileDialogPanels::owner() const {
    QWidget* w = owner_ ? owner_() : nullptr;
    return w && w->isVisible() ? w->window() : nullptr;
}

std::optional<std::string> FileDialogPanels::save(const SavePanel& panel) {
    QFileDialog dialog(owner());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(u8(panel.title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!panel.fileType.empty()) {
        dialog.setNameFilter(QStringLiteral("*.") + u8(panel.fileType));
        dialog.setDefaultSuffix(u8(panel.fileType));
    }
    if (!panel.folder.empty()) dialog.setDirectory(u8(panel.folder));
    dialog.selectFile(u8(panel.name));
    return run(dialog);
}

std::optional<std::string> FileDialogPanels::chooseFolder(const std::string& title) {
    QFileDialog dialog(owner());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setWindowTitle(u8(title));
    dialog.setFileMode(QFileDialog::Directory);
    return run(dialog);
}

}  // namespace velor::app
