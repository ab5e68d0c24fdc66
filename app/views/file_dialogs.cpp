#include "app/views/file_dialogs.h"

#include <QApplication>
#include <QFileDialog>

namespace velor::app {
namespace {

QString text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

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
    dialog.setWindowTitle(text(panel.title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!panel.fileType.empty()) {
        dialog.setNameFilter(QStringLiteral("*.") + text(panel.fileType));
        dialog.setDefaultSuffix(text(panel.fileType));
    }
    if (!panel.folder.empty()) dialog.setDirectory(text(panel.folder));
    dialog.selectFile(text(panel.name));
    return run(dialog);
}

std::optional<std::string> FileDialogPanels::chooseFolder(const std::string& title) {
    QFileDialog dialog(owner());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setWindowTitle(text(title));
    dialog.setFileMode(QFileDialog::Directory);
    return run(dialog);
}

}  // namespace velor::app
