/*
 * Turns the table of named states into PNG files, and plays a main window through the gestures a
 * state asks for. writeSnapshots checks the names, makes the directory and runs each chosen
 * state's render function. For a main-window state that function makes a fresh MainScene, lets the
 * setup edit its inputs and queue gestures, and then calls render(). Only there are the source and
 * the view built, the gestures run with the event loop turning after each, and the window and its
 * open popups painted into one picture. A QApplication must exist before anything is rendered.
 */
#include "app/snapshots/snapshots.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QEventLoop>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>

#include <filesystem>

#include "app/snapshots/fixed_source.h"
#include "app/views/channel_row.h"
#include "app/views/main_view.h"
#include "app/views/more_dots.h"
#include "app/views/power_button.h"
#include "app/views/toolbar.h"

namespace velor::app {
namespace {

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Stands in for a real pointer. The event carries the same point in widget, window and global
// coordinates, so the widget must already be placed in its shown window. sendEvent delivers it
// before returning.
void enter(QWidget* w, QPointF at) {
    QEnterEvent e(at, w->mapTo(w->window(), at), w->mapToGlobal(at));
    QApplication::sendEvent(w, &e);
}

// The top-level popups on screen: menus and the popover.
std::vector<QWidget*> popups() {
    std::vector<QWidget*> out;
    // Qt::Popup is several bits, one of them shared with every ordinary window, so the whole value
    // is compared; a test for non-zero would also match the main window. Tool and tooltip windows
    // contain all these bits and count as well.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && (w->windowFlags() & Qt::Popup) == Qt::Popup) out.push_back(w);
    return out;
}

}  // namespace

MainScene::MainScene() {
    Status& s = in.status;
    s.channels = {"Амстердам", "Франкфурт", "Хельсинки"};
    s.allow_server_selection = true;
    s.helper = true;
    s.center_routing = true;
    s.autoconnect = true;
    in.helperChecking = false;
    in.signedIn = true;
    in.subscriptionActive = true;
    in.launchAtLogin = true;
}

// Runs before the members are destroyed. A popup left visible would be found by popups() in the
// next scene and painted into its picture.
MainScene::~MainScene() {
    for (QWidget* p : popups()) p->hide();
}

void MainScene::clickRow(int index) {
    // Queued, not done at once: the view doesn't exist until render(). The same holds for the
    // other gestures.
    gestures_.push_back([this, index] {
        ChannelClickArea* area = view_->rows().at(static_cast<size_t>(index))->clickArea();
        // Only a press is sent; no release follows it.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(area->rect().center()),
                          area->mapToGlobal(QPointF(area->rect().center())), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(area, &press);
    });
}

void MainScene::hoverRow(int index) {
    // Makes render() wait out the animation after the last gesture.
    animated_ = true;
    gestures_.push_back([this, index] {
        ChannelRow* row = view_->rows().at(static_cast<size_t>(index));
        enter(row, QPointF(row->rect().center()));
    });
}

void MainScene::hoverPower() {
    animated_ = true;
    gestures_.push_back([this] {
        PowerButton* b = view_->powerButton();
        enter(b, QPointF(b->rect().center()));
    });
}

void MainScene::openWarning() {
    gestures_.push_back([this] { view_->toolbar()->warningButton()->click(); });
}

void MainScene::openSettings(bool logs) {
    gestures_.push_back([this, logs] {
        QToolButton* dots = view_->toolbar()->settingsButton();
        QMenu* menu = view_->toolbar()->settingsMenu();
        // Opened under the button's lower left corner with popup(), which returns, so that the
        // gestures after it can still run.
        menu->popup(dots->mapToGlobal(QPoint(0, dots->height())));
        if (!logs) return;
        for (QAction* a : menu->actions()) {
            // Entries without a submenu are passed over; one that has it is highlighted and its
            // submenu opened at its right edge.
            if (!a->menu()) continue;
            menu->setActiveAction(a);
            QRect item = menu->actionGeometry(a);
            a->menu()->popup(menu->mapToGlobal(item.topRight()));
        }
    });
}

QImage MainScene::render() {
    // Copies the inputs, so later edits of `in` don't reach the view. The view refers to this
    // source; being declared after it, the view is destroyed first.
    source_ = std::make_unique<FixedSource>(in);
    view_ = std::make_unique<MainView>(*source_);
    view_->move(40, 40);
    view_->show();
    settle(30);
    for (auto& g : gestures_) {
        g();
        settle(30);
    }
    if (animated_) settle(PowerButton::kSpringMs + 100);

    // The window and its popups, and nothing where popups reach past it.
    QRect area = view_->geometry();
    std::vector<QWidget*> open = popups();
    // The union may start left of or above the window. With the window at (40, 40) and a popup at
    // (20, 60), it starts at (20, 40), so the window is drawn at (20, 0) and the popup at (0, 20).
    for (QWidget* p : open) area = area.united(p->geometry());
    const qreal ratio = view_->devicePixelRatioF();
    QImage out((area.size() * ratio), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawPixmap(view_->geometry().topLeft() - area.topLeft(), view_->grab());
    for (QWidget* w : open) p.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
    p.end();
    return out;
}

Snapshot mainState(std::string name, std::function<void(MainScene&)> setup) {
    return Snapshot{std::move(name), [setup = std::move(setup)] {
                        MainScene scene;
                        setup(scene);
                        return scene.render();
                    }};
}

Result<std::vector<std::string>> writeSnapshots(const std::string& dir, const std::vector<std::string>& names) {
    const auto& all = allSnapshots();
    // All names are checked before anything is made, so a misspelt one leaves no directory and no
    // files behind.
    for (const auto& n : names) {
        bool known = false;
        for (const auto& s : all) known = known || s.name == n;
        if (!known) return fail("unknown state " + n);
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot make " + dir + ": " + ec.message());
    std::vector<std::string> written;
    for (const auto& s : all) {
        // The loop goes over the table, not the names: the order given doesn't matter and a
        // repeated name is written once.
        if (!names.empty() && std::find(names.begin(), names.end(), s.name) == names.end()) continue;
        std::string path = (std::filesystem::path(dir) / (s.name + ".png")).string();
        QImage image = s.render();
        // The first failure ends the run; pictures already saved stay in the directory.
        if (image.isNull() || !image.save(QString::fromStdString(path), "PNG")) return fail("cannot write " + path);
        written.push_back(path);
    }
    return written;
}

}  // namespace velor::app
