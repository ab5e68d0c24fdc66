// The panel port's folder and save panels: in Russian (a folder's kind, the
// size, a short date with room for it), and starting in the user's home
// folder, or in the folder the model names (the Downloads folder of the log
// export, when there is one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLocale>
#include <QTreeView>

#include <filesystem>

#include "app/model/core.h"
#include "app/model/language.h"
#include "app/platform/desktop.h"
#include "app/views/file_dialogs.h"
#include "tests/model/model_fixture.h"
#include "tests/shell/modal_watch.h"

namespace velor::test {
namespace {

using namespace std::chrono_literals;

QString ru(const char* s) { return QString::fromUtf8(s); }

class Panels : public ModelTest {
protected:
    void SetUp() override {
        // In the interface's language, as the application sets it at start.
        app::useRussianLocale();
        home = app::homeFolder();
        ASSERT_FALSE(home.empty());
        std::filesystem::create_directories(home);
        std::filesystem::remove_all(home + "/Downloads");
    }
    void TearDown() override {
        std::filesystem::remove_all(home + "/Downloads");
        QLocale::setDefault(before);
    }

    // The detail view once the panel has read its folder.
    static QTreeView* listed(QFileDialog& panel) {
        auto* view = panel.findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view) return nullptr;
        pumpUntil([&] { return view->model()->rowCount(view->rootIndex()) > 0; }, 5s);
        pumpFor(50ms);
        return view;
    }
    // The row of the entry named name.
    static int rowOf(QTreeView* view, const QString& name) {
        for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
            if (view->model()->index(r, 0, view->rootIndex()).data().toString() == name) return r;
        return -1;
    }

    std::string home;
    QLocale before;
};

TEST_F(Panels, TheDetailViewSpeaksRussianAndGivesTheDateRoom) {
    TempDir dir;
    QDir().mkpath(QString::fromStdString(dir / "Список"));
    QFile file(QString::fromStdString(dir / "журнал.zip"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(48'213, 'x'));
    file.close();
    const QDateTime when(QDate(2026, 12, 17), QTime(19, 50));
    const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
    for (const char* name : {"Список", "журнал.zip"})
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);

    auto panel = app::FileDialogPanels::buildFolder("Папка с подписанным списком серверов", dir.path());
    panel->setFileMode(QFileDialog::AnyFile);  // the file too, to read its row
    panel->setOption(QFileDialog::ShowDirsOnly, false);
    panel->setViewMode(QFileDialog::Detail);
    panel->show();
    QTreeView* view = listed(*panel);
    ASSERT_TRUE(view);
    QAbstractItemModel* m = view->model();
    const int folder = rowOf(view, ru("Список")), zip = rowOf(view, ru("журнал.zip"));
    ASSERT_GE(folder, 0);
    ASSERT_GE(zip, 0);
    auto cell = [&](int row, int column) { return m->index(row, column, view->rootIndex()).data().toString(); };
    EXPECT_EQ(cell(folder, 2), ru("Папка"));
    EXPECT_EQ(cell(folder, 3), ru("17.12.2026 19:50"));
    EXPECT_EQ(cell(zip, 3), ru("17.12.2026 19:50"));
    EXPECT_EQ(cell(zip, 1), ru("47,1 кБ"));
    EXPECT_TRUE(cell(folder, 1).isEmpty());
    EXPECT_EQ(app::FileDialogPanels::dateText(when), ru("17.12.2026 19:50"));
    // Every listed date and kind is seen whole.
    for (int row : {folder, zip})
        for (int column : {2, 3}) {
            const int need = view->fontMetrics().horizontalAdvance(cell(row, column));
            EXPECT_GT(view->header()->sectionSize(column), need) << column << " " << cell(row, column).toStdString();
        }
}

// Where each panel opens: the folder picker in the home folder, the log
// export in Downloads when the home has one and in the home otherwise;
// never in the process's working folder.
TEST_F(Panels, EachPanelStartsInTheUsersHomeOrTheFolderNamed) {
    ASSERT_NE(QDir::currentPath().toStdString(), home);
    ports.panels = std::make_shared<app::FileDialogPanels>();
    struct Case {
        const char* what;
        bool downloads;  // the home has a Downloads folder
        bool exporting;
        std::string folder;  // where the panel opens
    };
    const Case cases[] = {
        {"server list", false, false, home},
        {"server list beside Downloads", true, false, home},
        {"log export without Downloads", false, true, home},
        {"log export", true, true, home + "/Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.downloads) std::filesystem::create_directories(home + "/Downloads");
        else std::filesystem::remove_all(home + "/Downloads");
        makeCore();
        std::string opened;
        QStringList sidebar;
        auto seen = dismissNextModal(
            [&] {
                if (c.exporting) core().exportLogs();
                else core().importBootstrap([](std::optional<std::string>) {});
            },
            [&](QWidget* w) {
                auto* panel = qobject_cast<QFileDialog*>(w);
                ASSERT_TRUE(panel);
                opened = panel->directory().absolutePath().toStdString();
                for (const QUrl& u : panel->sidebarUrls()) sidebar << u.toLocalFile();
            });
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->className, "QFileDialog");
        EXPECT_EQ(opened, c.folder);
        // The home in its side bar is the user's, not the process's.
        EXPECT_TRUE(sidebar.contains(QString::fromStdString(home))) << sidebar.join(",").toStdString();
        EXPECT_FALSE(sidebar.contains(QDir::homePath()) && QDir::homePath().toStdString() != home);
    }
}

}  // namespace
}  // namespace velor::test
