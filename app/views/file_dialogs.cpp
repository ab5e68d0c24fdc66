#include "app/views/file_dialogs.h"

#include <QApplication>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QTreeView>
#include <QUrl>

#include "app/platform/desktop.h"
#include "app/views/qtext.h"

namespace velor::app {
namespace {

// The columns of the file model's detail view.
enum Column { kName = 0, kSize = 1, kKind = 2, kDate = 3 };

// The file model's texts in Russian: a folder's kind, sizes and dates.
class RussianFileTexts : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid()) return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        switch (index.column()) {
        case kKind:
            if (files->isDir(source)) return u8("Папка");
            break;
        case kSize:
            if (!files->isDir(source))
                return QLocale().formattedDataSize(files->size(source), 1, QLocale::DataSizeTraditionalFormat);
            break;
        case kDate: return FileDialogPanels::dateText(files->lastModified(source));
        default: break;
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// Room for a name, its size, its kind and its date side by side.
constexpr QSize kPanelSize(760, 460);

std::unique_ptr<QFileDialog> panel(const std::string& title, const std::string& start, const std::string& home,
                                   QWidget* owner) {
    auto dialog = std::make_unique<QFileDialog>(owner);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowTitle(u8(title));
    auto* texts = new RussianFileTexts(dialog.get());
    dialog->setProxyModel(texts);
    dialog->resize(dialog->size().expandedTo(kPanelSize));
    if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        // The whole date, which the column's default width cut in the middle,
        // and the whole kind of what is listed, once the folder is read.
        const QString widest = FileDialogPanels::dateText(QDateTime(QDate(2026, 12, 28), QTime(20, 58)));
        view->header()->resizeSection(kDate, view->fontMetrics().horizontalAdvance(widest) + 24);
        // The name takes what the others leave.
        view->header()->setStretchLastSection(false);
        view->header()->setSectionResizeMode(kName, QHeaderView::Stretch);
        if (auto* files = qobject_cast<QFileSystemModel*>(texts->sourceModel()))
            QObject::connect(files, &QFileSystemModel::directoryLoaded, view, [view] {
                for (int column : {kSize, kKind, kDate}) view->resizeColumnToContents(column);
            });
    }
    // The user's home, not the process's (on this machine the simulated one).
    if (!home.empty()) dialog->setSidebarUrls({QUrl(QStringLiteral("file:")), QUrl::fromLocalFile(u8(home))});
    const std::string folder = start.empty() ? home : start;
    if (!folder.empty()) dialog->setDirectory(u8(folder));
    return dialog;
}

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

QString FileDialogPanels::dateText(const QDateTime& time) { return QLocale().toString(time, QLocale::ShortFormat); }

QWidget* FileDialogPanels::owner() const {
    QWidget* w = owner_ ? owner_() : nullptr;
    return w && w->isVisible() ? w->window() : nullptr;
}

std::unique_ptr<QFileDialog> FileDialogPanels::buildSave(const SavePanel& p, const std::string& home, QWidget* owner) {
    auto dialog = panel(p.title, p.folder, home, owner);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!p.fileType.empty()) {
        dialog->setNameFilter(QStringLiteral("*.") + u8(p.fileType));
        dialog->setDefaultSuffix(u8(p.fileType));
    }
    dialog->selectFile(u8(p.name));
    return dialog;
}

std::unique_ptr<QFileDialog> FileDialogPanels::buildFolder(const std::string& title, const std::string& home,
                                                           QWidget* owner) {
    auto dialog = panel(title, {}, home, owner);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    return dialog;
}

std::optional<std::string> FileDialogPanels::save(const SavePanel& panel) {
    return run(*buildSave(panel, homeFolder(), owner()));
}

std::optional<std::string> FileDialogPanels::chooseFolder(const std::string& title) {
    return run(*buildFolder(title, homeFolder(), owner()));
}

}  // namespace velor::app
