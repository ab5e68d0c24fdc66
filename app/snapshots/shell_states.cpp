// The snapshot tool's pictures of the shell: the status item on a panel with
// its menu open, the three glyphs and the alerts.
#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <utility>

#include "app/glyph.h"
#include "app/model/core.h"
#include "app/model/core_rules.h"
#include "app/snapshots/shell_states.h"
#include "app/status_item.h"
#include "app/views/file_dialogs.h"
#include "app/views/main_view.h"
#include "app/views/message_box.h"

namespace velor::app {
namespace {

// Sizes here are in points, not pixels. The pictures carry a device pixel ratio, so at ratio 2
// this strip is 56 pixels high.
constexpr int kPanelHeight = 28;
const QColor kPanel(0x2b, 0x2d, 0x31);
const QColor kPanelInk(0xf2, 0xf2, 0xf2);
const QColor kBackdrop(0x9a, 0x9e, 0xa4);


std::string glyphFile() {
    // The path is relative to the executable's own directory, which Qt knows only once the
    // application object exists.
    return QCoreApplication::applicationDirPath().toStdString() + "/velor.bundle/Resources/menubar.svg";
}

QImage glyphOf(GlyphKind kind) {
    auto lit = loadGlyph(glyphFile(), kPanelInk, 16, 1.0);
    // Kept across calls, so the warning below is printed once per run however many states need a
    // glyph. The exchange runs only when the load failed; a good load leaves the flag alone.
    static bool told = false;
    if (!lit && !std::exchange(told, true))
        std::fprintf(stderr, "velor-snapshots: no status glyph at %s (is the bundle built?); drawing the stand-in\n",
                     glyphFile().c_str());
    if (kind == GlyphKind::update && lit) return makeUpdateGlyph(*lit);
    auto g = kind == GlyphKind::lit ? lit : loadGlyph(glyphFile(), kPanelInk, 16, 0.4);
    return g ? *g : fallbackGlyph(kind == GlyphKind::lit, kind == GlyphKind::update ? kGlyphOrange : kPanelInk);
}

// The panel strip as wide as the menu, the item at its right end, and the
// menu right under it, as it drops from the item: nothing but the two.
QImage menuUnderPanel(const QImage& glyph, const QImage& menu) {
    // The menu's own ratio is used for the result, so its pixels are copied one to one and not
    // resampled.
    const double ratio = menu.devicePixelRatio();
    const QSizeF m = QSizeF(menu.size()) / ratio;
    // Worked out in points, then turned into pixels. A menu of 400 by 600 pixels at ratio 2 is 200
    // by 300 points; with the strip that makes 200 by 328, so the picture is 400 by 656 pixels.
    QImage out((QSizeF(m.width(), kPanelHeight + m.height()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is made, so that all the drawing below is in points.
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.fillRect(QRectF(0, 0, m.width(), kPanelHeight), kPanel);
    QSizeF g = QSizeF(glyph.size()) / glyph.devicePixelRatio();
    // 12 points from the right edge and centred in height: a glyph 16 points high starts at (28 -
    // 16) / 2 = 6.
    p.drawImage(QPointF(m.width() - 12 - g.width(), (kPanelHeight - g.height()) / 2), glyph);
    p.drawImage(QPointF(0, kPanelHeight), menu);
    return out;
}

// A panel the width of the main window with the item at its right end, and
// below it, right-aligned under the item, the picture given.
QImage onPanel(const QImage& glyph, const QImage& below) {
    const double ratio = 2;
    // A default QSizeF is -1 by -1, not 0 by 0. That is why the height below tests for a null
    // picture itself, while the width relies on the max.
    QSizeF belowSize = below.isNull() ? QSizeF() : QSizeF(below.size()) / below.devicePixelRatio();
    // The 16 are 8 points of margin on each side of the lower picture; the drawing at the end
    // keeps the right-hand 8.
    double width = std::max<double>(MainView::kWidth, belowSize.width() + 16);
    double height = kPanelHeight + (below.isNull() ? 0 : belowSize.height() + 4);
    QImage out((QSizeF(width, height) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    out.fill(kPanel);
    QPainter p(&out);
    p.fillRect(QRectF(0, 0, width, kPanelHeight), kPanel);
    QSizeF g = QSizeF(glyph.size()) / glyph.devicePixelRatio();
    double gx = width - 12 - g.width();
    p.drawImage(QPointF(gx, (kPanelHeight - g.height()) / 2), glyph);
    if (!below.isNull()) p.drawImage(QPointF(width - 8 - belowSize.width(), kPanelHeight + 4), below);
    return out;
}

}  // namespace

// Blocks the caller but keeps events flowing, so paints, timers and queued calls are handled
// meanwhile. The loop is also the timer's context object, so the timer cannot fire into a loop
// that is gone.
void settleFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The pause lets the show, layout and paint events run before the grab. The widget stays the
// caller's and is hidden on return, so it doesn't linger on screen for the next state.
QImage grabShown(QWidget& w) {
    w.show();
    settleFor(30);
    QImage img = w.grab().toImage();
    w.hide();
    return img;
}

// A narrower picture sits at the left with backdrop filling the rest; a wider one keeps its size.
// The backdrop also shows through any transparent part of the picture.
QImage atLeastWindowWide(const QImage& in) {
    const double ratio = in.devicePixelRatio();
    QSizeF size = QSizeF(in.size()) / ratio;
    QImage out((QSizeF(std::max<double>(MainView::kWidth, size.width()), size.height()) * ratio).toSize(),
               QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    out.fill(kBackdrop);
    QPainter p(&out);
    p.drawImage(QPointF(0, 0), in);
    return out;
}

Snapshot menuState(std::string name, Status status, UpdateOffer update) {
    // The lambda runs later, when the table's arguments are gone, so it owns its copies of the
    // status and the offer. Each run builds a new menu.
    return Snapshot{std::move(name), [status = std::move(status), update] {
                        QMenu menu;
                        fillStatusMenu(menu, statusMenu(status, update), [](const MenuRow&) {});
                        // popup() returns at once, where exec() would wait for a choice that
                        // nobody makes.
                        menu.popup(QPoint(40, 40));
                        settleFor(30);
                        QImage shown = menu.grab().toImage();
                        menu.hide();
                        // The glyph is chosen from the same status and offer as the menu, so the
                        // two can't disagree in one picture.
                        return menuUnderPanel(glyphOf(itemLook(status, update).glyph), shown);
                    }};
}

Snapshot glyphState(std::string name, GlyphKind kind) {
    return Snapshot{std::move(name), [kind] {
                        QImage g = glyphOf(kind);
                        // And four times as large below, to be seen.
                        QImage big = g.scaled(g.size() * 4, Qt::KeepAspectRatio, Qt::SmoothTransformation);
                        // With the ratio of the small glyph, four times the pixels is also four
                        // times the size in points.
                        big.setDevicePixelRatio(g.devicePixelRatio());
                        // These 32 are pixels: at ratio 2 they are 16 points, which leaves the
                        // 8-point margin on each side that the drawing position below expects.
                        QImage framed(big.size() + QSize(32, 32), QImage::Format_ARGB32_Premultiplied);
                        framed.setDevicePixelRatio(g.devicePixelRatio());
                        framed.fill(kPanel);
                        // The temporary painter ends with this statement, so the picture is
                        // complete before it is passed on.
                        QPainter(&framed).drawImage(QPointF(8, 8), big);
                        return onPanel(g, framed);
                    }};
}

Snapshot panelState(std::string name, bool save) {
    return Snapshot{std::move(name), [save] {
                        // A user's home of the picture's own, every entry dated
                        // 17 December 2026, 19:50 local time.
                        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/velor-panel-XXXXXX"));
                        // The dialog lists a real directory, so the home is made on disk. The
                        // temporary directory is declared before the panel and so outlives it, and
                        // is removed when the lambda returns.
                        const QString home = dir.path() + QStringLiteral("/Users/anna");
                        const QString downloads = home + QStringLiteral("/Downloads");
                        for (const char* f : {"Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures",
                                              "Public", "Список серверов"})
                            QDir().mkpath(home + "/" + QString::fromUtf8(f));
                        const std::pair<const char*, int> files[] = {
                            {"Downloads/Велор-журналы-2026-12-10-0912.zip", 48'213},
                            {"Downloads/Велор-журналы-2026-12-14-1959.zip", 1'302'528},
                            {"заметки.txt", 2'100}};
                        // The folders must exist by now, as opening a file doesn't create its
                        // directory. Each file really has the given number of bytes, so the sizes
                        // listed are true ones.
                        for (const auto& [f, size] : files) {
                            QFile out(home + "/" + QString::fromUtf8(f));
                            if (out.open(QIODevice::WriteOnly)) out.write(QByteArray(size, 'x'));
                        }
                        // Taken as local time, so the panel shows 19:50 in whatever time zone the
                        // tool runs.
                        const qint64 when = QDateTime(QDate(2026, 12, 17), QTime(19, 50)).toSecsSinceEpoch();
                        const timespec times[2] = {{when, 0}, {when, 0}};
                        // Only after every entry is made: creating a file in a folder updates that
                        // folder's modification time and would undo the date.
                        QDirIterator it(home, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
                        while (it.hasNext()) ::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, 0);

                        std::unique_ptr<QFileDialog> panel =
                            save ? FileDialogPanels::buildSave({texts::kExportPanelTitle, "Велор-журналы-2026-12-17-1950.zip",
                                                                "zip", downloads.toStdString()},
                                                               home.toStdString())
                                 : FileDialogPanels::buildFolder(texts::kBootstrapPanelTitle, home.toStdString());
                        panel->setViewMode(QFileDialog::Detail);
                        panel->show();
                        // The folder is read in the background.
                        auto* view = panel->findChild<QTreeView*>(QStringLiteral("treeView"));
                        // Waits for the first row, at most 100 rounds of 20 ms, about two seconds.
                        // An empty or unread folder, or a missing view, therefore can't hang the
                        // tool.
                        for (int i = 0; i < 100 && view && view->model()->rowCount(view->rootIndex()) == 0; ++i)
                            settleFor(20);
                        // The first row ends the wait above; this gives the remaining rows and the
                        // column layout time to follow.
                        settleFor(100);
                        QImage img = panel->grab().toImage();
                        panel->hide();
                        return img;
                    }};
}

Snapshot alertState(std::string name, Alert alert) {
    return Snapshot{std::move(name), [alert = std::move(alert)] {
                        // Built anew on each render and kept alive here until the grab is done.
                        auto box = MessageBoxAlerts::build(alert);
                        return grabShown(*box);
                    }};
}

}  // namespace velor::app
